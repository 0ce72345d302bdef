// client_ops.cc: the client operations the command shell and the SNMP agent
// call to have the daemon read or change its configuration.
//
// Each record operation sends a copy of the caller's record, so the
// caller's record never holds network order, and copies the answer back
// only when the daemon answered with 0 and an answer. Answers are released
// with free, except the common operation's, which belongs to its caller.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cmi/cmi_internal.h"

namespace {

// A record operation: its request kind and whether it is an SNMP form,
// which asks for the label-order walk in place of the key-order GETNEXT.
template <typename Record, uint32_t Kind, bool Snmp>
struct RecordOp {
  // rec is both input and output, and must be a complete record whatever op is, because all of it
  // is copied out first. After -1, or any other nonzero code passed through from the service, it
  // still holds what the caller put there.
  static int32_t run(uint32_t svc_ctx, uint32_t op, Record *rec, int32_t print_handle,
                     uint32_t svc_arg1, uint32_t svc_arg2) {
    // Snmp is a compile-time constant: the plain form forwards op untouched, while the SNMP form
    // replaces this one code and leaves other codes as given.
    if (Snmp && op == CERT_EN_GETNEXT_REQ) op = CERT_EN_SNMP_GETNEXT_REQ;
    Record request;
    std::memcpy(&request, rec, sizeof request);
    // Starts null because cert_en_cmi tests this pointer after a 0 return to see whether there is
    // an answer to convert, and because free accepts null.
    void *answer = nullptr;
    // Goes in as the length to send, and cert_en_cmi later compares it with the kind's record
    // size. That size is taken from the same struct as Record, so Kind and Record must be changed
    // together: a Record larger than its kind's size would let the copy below run past the answer.
    uint32_t len = sizeof request;
    // Turns request to network order in place, so its fields are no longer host values afterwards.
    // A print_handle above 0 gets an error message when the result is -1.
    const int32_t rc =
        cert_en_cmi(Kind, op, &request, &answer, &len, svc_ctx, print_handle, svc_arg1, svc_arg2);
    // With rc 0 the answer has passed the length check and is in host order; one too short arrives
    // as -1, so this fixed-size copy stays within it.
    if (rc == 0 && answer != nullptr) std::memcpy(rec, answer, sizeof request);
    // Must stay outside the condition: an answer too short for its kind makes cert_en_cmi return
    // -1 without freeing it.
    std::free(answer);
    return rc;
  }
};

// Sends a small request built by the caller and hands the answer, in host
// order, to take when the daemon answered with 0 and an answer.
template <typename Request, typename Take>
int32_t send_value(uint32_t kind, uint32_t svc_ctx, uint32_t op, Request request,
                   int32_t print_handle, uint32_t svc_arg1, uint32_t svc_arg2, Take take) {
  void *answer = nullptr;
  // Request must be the kind's own record type. For CERT_EN_CMI_CONFIG that is a uint32_t, so 4 is
  // sent as the length, and an answer of 3 bytes gives -1 without take being called.
  uint32_t len = sizeof request;
  // request was passed by value, so the in-place conversion never reaches the caller's variable.
  const int32_t rc =
      cert_en_cmi(kind, op, &request, &answer, &len, svc_ctx, print_handle, svc_arg1, svc_arg2);
  if (rc == 0 && answer != nullptr) {
    Request reply;
    // Copying the bytes out makes no assumption about the alignment of the answer buffer, and
    // leaves take with nothing that points into memory about to be freed.
    std::memcpy(&reply, answer, sizeof reply);
    take(reply);
  }
  std::free(answer);
  return rc;
}

using TrustpointOp = RecordOp<cert_en_trustpoint_conf_t, CERT_EN_CMI_TRUSTPOINT_CONFIG, false>;
using TrustpointSnmpOp = RecordOp<cert_en_trustpoint_conf_t, CERT_EN_CMI_TRUSTPOINT_CONFIG, true>;
using RsaKeygenOp = RecordOp<cert_en_rsa_keygen_conf_t, CERT_EN_CMI_RSA_KEYGEN_CONFIG, false>;
using RsaKeygenSnmpOp = RecordOp<cert_en_rsa_keygen_conf_t, CERT_EN_CMI_RSA_KEYGEN_CONFIG, true>;
using RsaKeygenReqOp = RecordOp<cert_en_rsa_keygen_req_t, CERT_EN_CMI_RSA_KEYGEN_REQ, false>;
using EnrollReqOp = RecordOp<cert_en_enroll_req_t, CERT_EN_CMI_ENROLL_REQ, false>;
using CommonOpParamOp =
    RecordOp<cert_en_common_op_param_t, CERT_EN_CMI_COMMON_OP_PARAM_CONFIG, false>;
using RemoteOp = RecordOp<cert_en_remote_conf_t, CERT_EN_CMI_REMOTE_CONFIG, false>;
using FilterMapOp = RecordOp<cert_en_filter_map_conf_t, CERT_EN_CMI_FILTER_MAP_CONFIG, false>;
using FilterMapSnmpOp = RecordOp<cert_en_filter_map_conf_t, CERT_EN_CMI_FILTER_MAP_CONFIG, true>;
using SshAuthOp = RecordOp<cert_en_ssh_auth_conf_t, CERT_EN_CMI_SSH_AUTH_CONFIG, false>;
using SshAuthSnmpOp = RecordOp<cert_en_ssh_auth_conf_t, CERT_EN_CMI_SSH_AUTH_CONFIG, true>;

}  // namespace

extern "C" {

VZ_EXPORT int32_t cmi_cert_en_trustpoint_config(uint32_t svc_ctx, uint32_t op,
                                                cert_en_trustpoint_conf_t *rec,
                                                int32_t print_handle, uint32_t svc_arg1,
                                                uint32_t svc_arg2) {
  return TrustpointOp::run(svc_ctx, op, rec, print_handle, svc_arg1, svc_arg2);
}

// Shares its kind and record with the plain form, so the two differ only for CERT_EN_GETNEXT_REQ.
VZ_EXPORT int32_t cmi_cert_en_trustpoint_config_snmp(uint32_t svc_ctx, uint32_t op,
                                                     cert_en_trustpoint_conf_t *rec,
                                                     int32_t print_handle, uint32_t svc_arg1,
                                                     uint32_t svc_arg2) {
  return TrustpointSnmpOp::run(svc_ctx, op, rec, print_handle, svc_arg1, svc_arg2);
}

VZ_EXPORT int32_t cmi_cert_en_rsa_keygen_config(uint32_t svc_ctx, uint32_t op,
                                                cert_en_rsa_keygen_conf_t *rec,
                                                int32_t print_handle, uint32_t svc_arg1,
                                                uint32_t svc_arg2) {
  return RsaKeygenOp::run(svc_ctx, op, rec, print_handle, svc_arg1, svc_arg2);
}

VZ_EXPORT int32_t cmi_cert_en_rsa_keygen_config_snmp(uint32_t svc_ctx, uint32_t op,
                                                     cert_en_rsa_keygen_conf_t *rec,
                                                     int32_t print_handle, uint32_t svc_arg1,
                                                     uint32_t svc_arg2) {
  return RsaKeygenSnmpOp::run(svc_ctx, op, rec, print_handle, svc_arg1, svc_arg2);
}

// The integers converted here are those of the key pair nested in the request, found by adding the
// pair's offset to each field's own.
VZ_EXPORT int32_t cmi_cert_en_rsa_keygen_req(uint32_t svc_ctx, uint32_t op,
                                             cert_en_rsa_keygen_req_t *rec, int32_t print_handle,
                                             uint32_t svc_arg1, uint32_t svc_arg2) {
  return RsaKeygenReqOp::run(svc_ctx, op, rec, print_handle, svc_arg1, svc_arg2);
}

// enroll_param is the one integer converted. The same record is also the payload of common
// operation type 1, where that integer lies at 20 + 1609 = 1629.
VZ_EXPORT int32_t cmi_cert_en_enroll_req(uint32_t svc_ctx, uint32_t op, cert_en_enroll_req_t *rec,
                                         int32_t print_handle, uint32_t svc_arg1,
                                         uint32_t svc_arg2) {
  return EnrollReqOp::run(svc_ctx, op, rec, print_handle, svc_arg1, svc_arg2);
}

VZ_EXPORT int32_t cmi_cert_en_common_op_param_config(uint32_t svc_ctx, uint32_t op,
                                                     cert_en_common_op_param_t *rec,
                                                     int32_t print_handle, uint32_t svc_arg1,
                                                     uint32_t svc_arg2) {
  return CommonOpParamOp::run(svc_ctx, op, rec, print_handle, svc_arg1, svc_arg2);
}

VZ_EXPORT int32_t cmi_cert_en_remote_config(uint32_t svc_ctx, uint32_t op,
                                            cert_en_remote_conf_t *rec, int32_t print_handle,
                                            uint32_t svc_arg1, uint32_t svc_arg2) {
  return RemoteOp::run(svc_ctx, op, rec, print_handle, svc_arg1, svc_arg2);
}

VZ_EXPORT int32_t cmi_cert_en_filter_map_config(uint32_t svc_ctx, uint32_t op,
                                                cert_en_filter_map_conf_t *rec,
                                                int32_t print_handle, uint32_t svc_arg1,
                                                uint32_t svc_arg2) {
  return FilterMapOp::run(svc_ctx, op, rec, print_handle, svc_arg1, svc_arg2);
}

// Uses the filter map kind and record, as cmi_cert_en_filter_map_config does, whatever the name
// suggests.
VZ_EXPORT int32_t cmi_cert_en_map_name_config_snmp(uint32_t svc_ctx, uint32_t op,
                                                   cert_en_filter_map_conf_t *rec,
                                                   int32_t print_handle, uint32_t svc_arg1,
                                                   uint32_t svc_arg2) {
  return FilterMapSnmpOp::run(svc_ctx, op, rec, print_handle, svc_arg1, svc_arg2);
}

VZ_EXPORT int32_t cmi_cert_en_ssh_auth_config(uint32_t svc_ctx, uint32_t op,
                                              cert_en_ssh_auth_conf_t *rec, int32_t print_handle,
                                              uint32_t svc_arg1, uint32_t svc_arg2) {
  return SshAuthOp::run(svc_ctx, op, rec, print_handle, svc_arg1, svc_arg2);
}

// Uses the SSH authentication kind and record, the same pair as cmi_cert_en_ssh_auth_config.
VZ_EXPORT int32_t cmi_cert_en_iss_name_config_snmp(uint32_t svc_ctx, uint32_t op,
                                                   cert_en_ssh_auth_conf_t *rec,
                                                   int32_t print_handle, uint32_t svc_arg1,
                                                   uint32_t svc_arg2) {
  return SshAuthSnmpOp::run(svc_ctx, op, rec, print_handle, svc_arg1, svc_arg2);
}

// value is read before the call whatever op is, so it must point to an initialised word even when
// the caller only wants an answer.
VZ_EXPORT int32_t cmi_cert_en_config(uint32_t svc_ctx, uint32_t op, uint32_t *value,
                                     int32_t print_handle, uint32_t svc_arg1, uint32_t svc_arg2) {
  return send_value(CERT_EN_CMI_CONFIG, svc_ctx, op, *value, print_handle, svc_arg1, svc_arg2,
                    [value](uint32_t reply) { *value = reply; });
}

VZ_EXPORT int32_t cmi_cert_en_enable_info_config(uint32_t svc_ctx, uint32_t op, uint32_t item,
                                                 uint32_t *value, int32_t print_handle,
                                                 uint32_t svc_arg1, uint32_t svc_arg2) {
  // The initialiser is positional, so it relies on item being declared before value in the struct.
  const cert_en_enable_info_req_t request{item, *value};
  return send_value(CERT_EN_CMI_ENABLE_INFO, svc_ctx, op, request, print_handle, svc_arg1, svc_arg2,
                    [value](const cert_en_enable_info_req_t &reply) { *value = reply.value; });
}

// Unlike the record operations, this converts the caller's own buffer: on a little-endian host req
// is left in network order and must be rebuilt or converted back before reuse. The caller frees
// *resp, also after a -1 for a short answer, which leaves it set. Set *resp to null first, so that
// a reply without an answer can be recognised.
VZ_EXPORT int32_t cmi_cert_en_common_op_req_resp(uint32_t svc_ctx, uint32_t op,
                                                 cert_en_common_op_req_t *req, void **resp,
                                                 int32_t print_handle, uint32_t svc_arg1,
                                                 uint32_t svc_arg2) {
  // Bounds the conversion, header included. With op_type 3 and hdr_word2 0 the payload integer is
  // at 85, so it is turned only if req_len is at least 89.
  uint32_t len = req->req_len;  // host order, read before anything is converted
  // len is local, so the length that arrived is not handed back; after a 0 with an answer, the
  // caller can read req_len in the answer's header in host order.
  return cert_en_cmi(CERT_EN_CMI_COMMON_OP_REQ, op, req, resp, &len, svc_ctx, print_handle,
                     svc_arg1, svc_arg2);
}

}  // extern "C"
