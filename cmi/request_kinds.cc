// request_kinds.cc: the request kinds of the message service, kept once:
// each kind's message opcode, its fixed record size and the offsets of its
// 32-bit integers, all taken from the record types of vererarevoziz.h.
//
// The request frame (cmi.cc) sends a kind under its opcode and checks an
// answer's length against its size; the byte-order conversion
// (byteorder.cc) turns its integers. Kind 8 has a row for its opcode only:
// its length is in its header and its integers follow the header's rule.
#include <cstddef>
#include <cstdint>

#include "cmi/cmi_internal.h"

namespace {

using vz::RequestKind;

template <typename Rec>
constexpr uint16_t size_of() {
  return static_cast<uint16_t>(sizeof(Rec));
}

// The offset of the key pair inside a key-generation request, added to the
// key pair's own offsets.
constexpr size_t kKeygenPair = offsetof(cert_en_rsa_keygen_req_t, keypair);
constexpr size_t kTpParams = offsetof(cert_en_trustpoint_conf_t, tp_params);

constexpr RequestKind kKinds[] = {
    {CERT_EN_CMI_ENABLE_INFO,
     CERT_EN_MSG_ENABLE_INFO,
     size_of<cert_en_enable_info_req_t>(),
     2,
     {offsetof(cert_en_enable_info_req_t, item), offsetof(cert_en_enable_info_req_t, value)}},
    {CERT_EN_CMI_RSA_KEYGEN_CONFIG,
     CERT_EN_MSG_RSA_KEYGEN_CONFIG,
     size_of<cert_en_rsa_keygen_conf_t>(),
     3,
     {offsetof(cert_en_rsa_keygen_conf_t, index), offsetof(cert_en_rsa_keygen_conf_t, key_param),
      offsetof(cert_en_rsa_keygen_conf_t, set_time)}},
    {CERT_EN_CMI_RSA_KEYGEN_REQ,
     CERT_EN_MSG_RSA_KEYGEN_REQ,
     size_of<cert_en_rsa_keygen_req_t>(),
     3,
     {kKeygenPair + offsetof(cert_en_rsa_keygen_conf_t, index),
      kKeygenPair + offsetof(cert_en_rsa_keygen_conf_t, key_param),
      kKeygenPair + offsetof(cert_en_rsa_keygen_conf_t, set_time)}},
    {CERT_EN_CMI_TRUSTPOINT_CONFIG,
     CERT_EN_MSG_TRUSTPOINT_CONFIG,
     size_of<cert_en_trustpoint_conf_t>(),
     8,
     {offsetof(cert_en_trustpoint_conf_t, index), kTpParams, kTpParams + 4, kTpParams + 8,
      kTpParams + 12, kTpParams + 16, offsetof(cert_en_trustpoint_conf_t, tp_param6),
      offsetof(cert_en_trustpoint_conf_t, set_time)}},
    {CERT_EN_CMI_ENROLL_REQ,
     CERT_EN_MSG_ENROLL_REQ,
     size_of<cert_en_enroll_req_t>(),
     1,
     {offsetof(cert_en_enroll_req_t, enroll_param)}},
    {CERT_EN_CMI_COMMON_OP_REQ, CERT_EN_MSG_COMMON_OP_REQ, 0, 0, {}},
    {CERT_EN_CMI_COMMON_OP_PARAM_CONFIG,
     CERT_EN_MSG_COMMON_OP_PARAM_CONFIG,
     size_of<cert_en_common_op_param_t>(),
     2,
     {offsetof(cert_en_common_op_param_t, op_param1),
      offsetof(cert_en_common_op_param_t, op_param2)}},
    {CERT_EN_CMI_REMOTE_CONFIG,
     CERT_EN_MSG_REMOTE_CONFIG,
     size_of<cert_en_remote_conf_t>(),
     3,
     {offsetof(cert_en_remote_conf_t, remote_id), offsetof(cert_en_remote_conf_t, crl_timer),
      offsetof(cert_en_remote_conf_t, set_time)}},
    {CERT_EN_CMI_CONFIG, CERT_EN_MSG_CONFIG, size_of<uint32_t>(), 1, {0}},
    {CERT_EN_CMI_FILTER_MAP_CONFIG,
     CERT_EN_MSG_FILTER_MAP_CONFIG,
     size_of<cert_en_filter_map_conf_t>(),
     1,
     {offsetof(cert_en_filter_map_conf_t, set_time)}},
    {CERT_EN_CMI_SSH_AUTH_CONFIG,
     CERT_EN_MSG_SSH_AUTH_CONFIG,
     size_of<cert_en_ssh_auth_conf_t>(),
     2,
     {offsetof(cert_en_ssh_auth_conf_t, iss_param), offsetof(cert_en_ssh_auth_conf_t, set_time)}},
};

}  // namespace

namespace vz {

const RequestKind *find_request_kind(uint32_t kind) {
  for (const RequestKind &k : kKinds) {
    if (k.kind == kind) return &k;
  }
  return nullptr;
}

size_t cmi_record_size(uint32_t kind) {
  const RequestKind *k = find_request_kind(kind);
  return k != nullptr ? k->size : 0;
}

}  // namespace vz

extern "C" uint32_t cert_en_cmi_opcode(uint32_t kind) {
  const RequestKind *k = vz::find_request_kind(kind);
  return k != nullptr ? k->opcode : 0;
}
