// cmi.cc: the request frame. cert_en_cmi converts a request to network
// order, sends it under its kind's message opcode through the platform's
// message service and converts the daemon's answer back to host order.
//
// The answer is converted only when it is long enough to hold every
// integer the kind's rule turns (for kind 8, within the length that
// arrived); an answer too short for its kind is a protocol error (-1,
// EPROTO), so no caller ever reads past it.
#include <errno.h>

#include <cstddef>
#include <cstdint>

#include "cmi/cmi_internal.h"
#include "vzplat/msg.h"

namespace {

// The service's argument 8 and the bound of every call, in seconds.
constexpr uint32_t kServiceFlags = 0;
constexpr uint32_t kTimeoutSeconds = 10;

// Converts a request of kind 8 only within the length it is sent with.
void convert_request(uint32_t kind, void *req, const uint32_t *len) {
  if (kind == CERT_EN_CMI_COMMON_OP_REQ && len != nullptr) {
    vz::convert_common_op_within(req, *len);
  } else {
    cert_en_conf_cmi_byteorder_convert(kind, req);
  }
}

// Converts an answer to host order. Returns false, converting nothing of a
// fixed-size kind, when the length that arrived is too short for the rule.
bool convert_answer(uint32_t kind, void *answer, const uint32_t *len) {
  if (len == nullptr) {
    cert_en_conf_cmi_byteorder_convert(kind, answer);
    return true;
  }
  if (kind == CERT_EN_CMI_COMMON_OP_REQ) return vz::convert_common_op_within(answer, *len);
  if (*len < vz::cmi_record_size(kind)) return false;
  cert_en_conf_cmi_byteorder_convert(kind, answer);
  return true;
}

int32_t service_failed(int err, int32_t print_handle) {
  if (print_handle > 0) vsh_print_mts_error_message(print_handle, err);
  errno = err;
  return -1;
}

}  // namespace

extern "C" VZ_EXPORT int32_t cert_en_cmi(uint32_t kind, uint32_t op, void *req, void **resp,
                                         uint32_t *len, uint32_t svc_ctx, int32_t print_handle,
                                         uint32_t svc_arg1, uint32_t svc_arg2) {
  convert_request(kind, req, len);
  const int32_t rc = cmi_req_resp(cert_en_cmi_opcode(kind), op, req, resp, len, svc_arg1, svc_arg2,
                                  kServiceFlags, svc_ctx, kTimeoutSeconds);
  if (rc == -1) return service_failed(errno, print_handle);
  if (rc != 0 || resp == nullptr || *resp == nullptr) return rc;
  if (!convert_answer(kind, *resp, len)) return service_failed(EPROTO, print_handle);
  return 0;
}
