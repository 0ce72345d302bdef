// byteorder.cc: which bytes of each request kind are 32-bit integers, and
// the in-place conversion between host and network order that both ends of
// the message service use.
//
// The conversion of every kind is its own inverse: each field is turned
// with the host-to-network rule, which is the network-to-host rule too. For
// kind 8 the header decides which single payload integer is converted, and
// it decides the same way before and after the header has been turned.
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "cmi/cmi_internal.h"
#include "frame/byte_order.h"

namespace {

// One request kind: its record size and the offsets of its integers.
struct KindRule {
  uint32_t kind;
  uint16_t size;
  uint8_t count;
  uint16_t offsets[8];
};

// Kind 8 is not here: its rule depends on its header (below).
constexpr KindRule kRules[] = {
    {CERT_EN_CMI_ENABLE_INFO, sizeof(cert_en_enable_info_req_t), 2, {0, 4}},
    {CERT_EN_CMI_RSA_KEYGEN_CONFIG, sizeof(cert_en_rsa_keygen_conf_t), 3, {0, 69, 75}},
    {CERT_EN_CMI_RSA_KEYGEN_REQ, sizeof(cert_en_rsa_keygen_req_t), 3, {1, 70, 76}},
    {CERT_EN_CMI_TRUSTPOINT_CONFIG,
     sizeof(cert_en_trustpoint_conf_t),
     8,
     {0, 1161, 1165, 1169, 1173, 1177, 1181, 1185}},
    {CERT_EN_CMI_ENROLL_REQ, sizeof(cert_en_enroll_req_t), 1, {1609}},
    {CERT_EN_CMI_COMMON_OP_PARAM_CONFIG, sizeof(cert_en_common_op_param_t), 2, {708, 712}},
    {CERT_EN_CMI_REMOTE_CONFIG, sizeof(cert_en_remote_conf_t), 3, {0, 4, 72}},
    {CERT_EN_CMI_CONFIG, sizeof(uint32_t), 1, {0}},
    {CERT_EN_CMI_FILTER_MAP_CONFIG, sizeof(cert_en_filter_map_conf_t), 1, {256}},
    {CERT_EN_CMI_SSH_AUTH_CONFIG, sizeof(cert_en_ssh_auth_conf_t), 2, {0, 196}},
};

const KindRule *find_rule(uint32_t kind) {
  for (const KindRule &r : kRules) {
    if (r.kind == kind) return &r;
  }
  return nullptr;
}

// Kind 8: the header words, and the request offset of the payload integer
// of each operation type (1 to 8).
constexpr size_t kHeaderWords[] = {0, 4, 8, 12, 16};
constexpr size_t kOpTypeOffset = 4;
constexpr size_t kHdrWord2Offset = 8;
constexpr size_t kPayloadIntegerAt[] = {0, 1629, 598, 85, 598, 85, 727, 727, 598};

// The request offset of the payload integer for this op_type word, which
// may be in either byte order; 0 when the type selects none.
size_t payload_integer_offset(uint32_t op_type_word) {
  for (uint32_t n = 1; n < std::size(kPayloadIntegerAt); ++n) {
    if (op_type_word == n || vz::to_host(op_type_word) == n) return kPayloadIntegerAt[n];
  }
  return 0;
}

// The kind-8 rule over the first avail bytes of the record.
bool convert_common_op(uint8_t *rec, size_t avail) {
  if (avail < CERT_EN_COMMON_OP_HDR_SIZE) return false;
  for (size_t off : kHeaderWords) vz::convert_word_at(rec, off);
  uint32_t op_type = 0;
  uint32_t hdr_word2 = 0;
  std::memcpy(&op_type, rec + kOpTypeOffset, sizeof op_type);
  std::memcpy(&hdr_word2, rec + kHdrWord2Offset, sizeof hdr_word2);
  if (hdr_word2 != 0) return true;  // zero reads the same in both orders
  const size_t at = payload_integer_offset(op_type);
  if (at == 0) return true;
  if (avail < at + sizeof(uint32_t)) return false;
  vz::convert_word_at(rec, at);
  return true;
}

}  // namespace

namespace vz {

size_t cmi_record_size(uint32_t kind) {
  const KindRule *r = find_rule(kind);
  return r != nullptr ? r->size : 0;
}

bool convert_common_op_within(void *record, size_t avail) {
  return convert_common_op(static_cast<uint8_t *>(record), avail);
}

}  // namespace vz

extern "C" VZ_EXPORT void cert_en_conf_cmi_byteorder_convert(uint32_t kind, void *record) {
  if (kind == CERT_EN_CMI_COMMON_OP_REQ) {
    convert_common_op(static_cast<uint8_t *>(record), SIZE_MAX);
    return;
  }
  const KindRule *r = find_rule(kind);
  if (r == nullptr) return;
  for (uint8_t i = 0; i < r->count; ++i) vz::convert_word_at(record, r->offsets[i]);
}
