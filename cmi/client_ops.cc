// client_ops.cc: the client operations the command shell and the SNMP agent
// call to have the daemon read or change its configuration.
//
// Each record operation sends a copy of the caller's record, so the
// caller's record never holds network order, and copies the answer back
// only when the daemon answered with 0 and an answer. Answers are released
// with free, except the common operation's, which belongs to its caller.
//
// One exchange serves every record: the catalogue row of the request kind
// (format/record_catalogue.h) gives the record's size, and each exported
// operation is a line that names its kind, checked at compile time against
// the record type it takes.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cmi/cmi_internal.h"
#include "format/record_catalogue.h"

namespace {

namespace cat = vz::catalogue;

// The caller's arguments that every operation passes on unchanged.
struct Call {
  uint32_t svc_ctx;
  uint32_t op;
  int32_t print_handle;
  uint32_t svc_arg1;
  uint32_t svc_arg2;
};

constexpr uint32_t row_size(uint32_t kind) { return cat::size_of_kind(kind); }

constexpr uint32_t largest_record() {
  uint32_t most = 0;
  for (const cat::Record &r : cat::kRecords) {
    if (r.request_kind != 0 && r.size > most) most = r.size;
  }
  return most;
}

// Sends a copy of the size bytes at rec as a request of kind and copies
// the answer over rec when the daemon answered with 0 and an answer.
int32_t exchange(uint32_t kind, const Call &call, void *rec, uint32_t size) {
  std::array<uint8_t, largest_record()> request;
  std::memcpy(request.data(), rec, size);
  void *answer = nullptr;
  uint32_t len = size;
  const int32_t rc = cert_en_cmi(kind, call.op, request.data(), &answer, &len, call.svc_ctx,
                                 call.print_handle, call.svc_arg1, call.svc_arg2);
  if (rc == 0 && answer != nullptr) std::memcpy(rec, answer, size);
  std::free(answer);
  return rc;
}

// A record operation of kind on the caller's record of type Record.
template <uint32_t Kind, typename Record>
int32_t record_op(const Call &call, Record *rec) {
  static_assert(row_size(Kind) == sizeof(Record), "the record is not its kind's catalogue row");
  return exchange(Kind, call, rec, row_size(Kind));
}

// The SNMP form asks for the label-order walk in place of the key-order
// GETNEXT.
template <uint32_t Kind, typename Record>
int32_t snmp_record_op(Call call, Record *rec) {
  if (call.op == CERT_EN_GETNEXT_REQ) call.op = CERT_EN_SNMP_GETNEXT_REQ;
  return record_op<Kind>(call, rec);
}

}  // namespace

extern "C" {

VZ_EXPORT int32_t cmi_cert_en_trustpoint_config(uint32_t svc_ctx, uint32_t op,
                                                cert_en_trustpoint_conf_t *rec,
                                                int32_t print_handle, uint32_t svc_arg1,
                                                uint32_t svc_arg2) {
  return record_op<CERT_EN_CMI_TRUSTPOINT_CONFIG>({svc_ctx, op, print_handle, svc_arg1, svc_arg2},
                                                  rec);
}

VZ_EXPORT int32_t cmi_cert_en_trustpoint_config_snmp(uint32_t svc_ctx, uint32_t op,
                                                     cert_en_trustpoint_conf_t *rec,
                                                     int32_t print_handle, uint32_t svc_arg1,
                                                     uint32_t svc_arg2) {
  return snmp_record_op<CERT_EN_CMI_TRUSTPOINT_CONFIG>(
      {svc_ctx, op, print_handle, svc_arg1, svc_arg2}, rec);
}

VZ_EXPORT int32_t cmi_cert_en_rsa_keygen_config(uint32_t svc_ctx, uint32_t op,
                                                cert_en_rsa_keygen_conf_t *rec,
                                                int32_t print_handle, uint32_t svc_arg1,
                                                uint32_t svc_arg2) {
  return record_op<CERT_EN_CMI_RSA_KEYGEN_CONFIG>({svc_ctx, op, print_handle, svc_arg1, svc_arg2},
                                                  rec);
}

VZ_EXPORT int32_t cmi_cert_en_rsa_keygen_config_snmp(uint32_t svc_ctx, uint32_t op,
                                                     cert_en_rsa_keygen_conf_t *rec,
                                                     int32_t print_handle, uint32_t svc_arg1,
                                                     uint32_t svc_arg2) {
  return snmp_record_op<CERT_EN_CMI_RSA_KEYGEN_CONFIG>(
      {svc_ctx, op, print_handle, svc_arg1, svc_arg2}, rec);
}

VZ_EXPORT int32_t cmi_cert_en_rsa_keygen_req(uint32_t svc_ctx, uint32_t op,
                                             cert_en_rsa_keygen_req_t *rec, int32_t print_handle,
                                             uint32_t svc_arg1, uint32_t svc_arg2) {
  return record_op<CERT_EN_CMI_RSA_KEYGEN_REQ>({svc_ctx, op, print_handle, svc_arg1, svc_arg2},
                                               rec);
}

VZ_EXPORT int32_t cmi_cert_en_enroll_req(uint32_t svc_ctx, uint32_t op, cert_en_enroll_req_t *rec,
                                         int32_t print_handle, uint32_t svc_arg1,
                                         uint32_t svc_arg2) {
  return record_op<CERT_EN_CMI_ENROLL_REQ>({svc_ctx, op, print_handle, svc_arg1, svc_arg2}, rec);
}

VZ_EXPORT int32_t cmi_cert_en_common_op_param_config(uint32_t svc_ctx, uint32_t op,
                                                     cert_en_common_op_param_t *rec,
                                                     int32_t print_handle, uint32_t svc_arg1,
                                                     uint32_t svc_arg2) {
  return record_op<CERT_EN_CMI_COMMON_OP_PARAM_CONFIG>(
      {svc_ctx, op, print_handle, svc_arg1, svc_arg2}, rec);
}

VZ_EXPORT int32_t cmi_cert_en_remote_config(uint32_t svc_ctx, uint32_t op,
                                            cert_en_remote_conf_t *rec, int32_t print_handle,
                                            uint32_t svc_arg1, uint32_t svc_arg2) {
  return record_op<CERT_EN_CMI_REMOTE_CONFIG>({svc_ctx, op, print_handle, svc_arg1, svc_arg2}, rec);
}

VZ_EXPORT int32_t cmi_cert_en_filter_map_config(uint32_t svc_ctx, uint32_t op,
                                                cert_en_filter_map_conf_t *rec,
                                                int32_t print_handle, uint32_t svc_arg1,
                                                uint32_t svc_arg2) {
  return record_op<CERT_EN_CMI_FILTER_MAP_CONFIG>({svc_ctx, op, print_handle, svc_arg1, svc_arg2},
                                                  rec);
}

VZ_EXPORT int32_t cmi_cert_en_map_name_config_snmp(uint32_t svc_ctx, uint32_t op,
                                                   cert_en_filter_map_conf_t *rec,
                                                   int32_t print_handle, uint32_t svc_arg1,
                                                   uint32_t svc_arg2) {
  return snmp_record_op<CERT_EN_CMI_FILTER_MAP_CONFIG>(
      {svc_ctx, op, print_handle, svc_arg1, svc_arg2}, rec);
}

VZ_EXPORT int32_t cmi_cert_en_ssh_auth_config(uint32_t svc_ctx, uint32_t op,
                                              cert_en_ssh_auth_conf_t *rec, int32_t print_handle,
                                              uint32_t svc_arg1, uint32_t svc_arg2) {
  return record_op<CERT_EN_CMI_SSH_AUTH_CONFIG>({svc_ctx, op, print_handle, svc_arg1, svc_arg2},
                                                rec);
}

VZ_EXPORT int32_t cmi_cert_en_iss_name_config_snmp(uint32_t svc_ctx, uint32_t op,
                                                   cert_en_ssh_auth_conf_t *rec,
                                                   int32_t print_handle, uint32_t svc_arg1,
                                                   uint32_t svc_arg2) {
  return snmp_record_op<CERT_EN_CMI_SSH_AUTH_CONFIG>(
      {svc_ctx, op, print_handle, svc_arg1, svc_arg2}, rec);
}

VZ_EXPORT int32_t cmi_cert_en_config(uint32_t svc_ctx, uint32_t op, uint32_t *value,
                                     int32_t print_handle, uint32_t svc_arg1, uint32_t svc_arg2) {
  return record_op<CERT_EN_CMI_CONFIG>({svc_ctx, op, print_handle, svc_arg1, svc_arg2}, value);
}

// The item and value travel as one record; only the value comes back.
VZ_EXPORT int32_t cmi_cert_en_enable_info_config(uint32_t svc_ctx, uint32_t op, uint32_t item,
                                                 uint32_t *value, int32_t print_handle,
                                                 uint32_t svc_arg1, uint32_t svc_arg2) {
  cert_en_enable_info_req_t rec{item, *value};
  const int32_t rc =
      record_op<CERT_EN_CMI_ENABLE_INFO>({svc_ctx, op, print_handle, svc_arg1, svc_arg2}, &rec);
  *value = rec.value;
  return rc;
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
