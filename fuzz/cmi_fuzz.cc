// cmi_fuzz.cc: the byte-order conversion of every request kind, and the
// client operations given an answer of arbitrary length and content.
//
// This program defines cmi_req_resp and vsh_print_mts_error_message, so
// the library's calls reach these stand-ins instead of the platform's
// message service: the input scripts the service's result and answer.
//
// Input: a selector byte; for the conversion, a kind word and the record's
// bytes (converting twice must give them back); for a client operation, an
// operation word, the service's result byte, the answer's length (2
// bytes), the answer's bytes, then the caller's record bytes.
#include <errno.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support.h"
#include "vererarevoziz.h"

namespace {

struct Script {
  int result = 0;
  std::vector<uint8_t> answer;
  bool give_answer = false;
} g_script;

// The record size of each request kind; kind 8 gets its largest request.
size_t kind_size(uint32_t kind) {
  switch (kind) {
    case CERT_EN_CMI_ENABLE_INFO:
      return sizeof(cert_en_enable_info_req_t);
    case CERT_EN_CMI_RSA_KEYGEN_CONFIG:
      return sizeof(cert_en_rsa_keygen_conf_t);
    case CERT_EN_CMI_RSA_KEYGEN_REQ:
      return sizeof(cert_en_rsa_keygen_req_t);
    case CERT_EN_CMI_TRUSTPOINT_CONFIG:
      return sizeof(cert_en_trustpoint_conf_t);
    case CERT_EN_CMI_ENROLL_REQ:
      return sizeof(cert_en_enroll_req_t);
    case CERT_EN_CMI_COMMON_OP_REQ:
      return CERT_EN_COMMON_OP_REQ_MAX;
    case CERT_EN_CMI_COMMON_OP_PARAM_CONFIG:
      return sizeof(cert_en_common_op_param_t);
    case CERT_EN_CMI_REMOTE_CONFIG:
      return sizeof(cert_en_remote_conf_t);
    case CERT_EN_CMI_CONFIG:
      return sizeof(uint32_t);
    case CERT_EN_CMI_FILTER_MAP_CONFIG:
      return sizeof(cert_en_filter_map_conf_t);
    case CERT_EN_CMI_SSH_AUTH_CONFIG:
      return sizeof(cert_en_ssh_auth_conf_t);
    default:
      return 0;  // no integer fields: nothing may be touched
  }
}

void byte_order(vzfuzz::Input &in) {
  const uint32_t kind = in.word() % 20;
  std::vector<uint8_t> rec(kind_size(kind));
  in.fill(rec.data(), rec.size());
  const std::vector<uint8_t> before = rec;
  // A zero-length vector has no storage: hand over a pointer to nothing.
  uint8_t none = 0;
  cert_en_conf_cmi_byteorder_convert(kind, rec.empty() ? &none : rec.data());
  cert_en_conf_cmi_byteorder_convert(kind, rec.empty() ? &none : rec.data());
  if (rec != before) vzfuzz::broken("converting twice does not give the record back");
}

// Calls a client operation with a record read from the input and checks
// that a failed call leaves the caller's record as it was.
template <typename Rec, typename Fn>
void client_call(vzfuzz::Input &in, Fn fn) {
  Rec rec;
  in.fill(&rec, sizeof rec);
  const Rec before = rec;
  const int32_t rc = fn(&rec);
  if (rc != 0 && std::memcmp(&rec, &before, sizeof rec) != 0) {
    vzfuzz::broken("a failed call changed the caller's record");
  }
}

void client_operation(vzfuzz::Input &in) {
  const uint8_t which = in.byte() % 14;
  const uint32_t op = in.word();
  const uint8_t result = in.byte();
  g_script.result = result < 200 ? 0 : (result < 230 ? -1 : result);
  g_script.give_answer = (result & 1) == 0;
  const size_t high = in.byte();
  g_script.answer.resize((high << 8 | in.byte()) % 4200);
  in.fill(g_script.answer.data(), g_script.answer.size());
  switch (which) {
    case 0:
      return client_call<cert_en_trustpoint_conf_t>(
          in, [&](auto *r) { return cmi_cert_en_trustpoint_config(0, op, r, 1, 0, 0); });
    case 1:
      return client_call<cert_en_trustpoint_conf_t>(
          in, [&](auto *r) { return cmi_cert_en_trustpoint_config_snmp(0, op, r, 0, 0, 0); });
    case 2:
      return client_call<cert_en_rsa_keygen_conf_t>(
          in, [&](auto *r) { return cmi_cert_en_rsa_keygen_config(0, op, r, 0, 0, 0); });
    case 3:
      return client_call<cert_en_rsa_keygen_conf_t>(
          in, [&](auto *r) { return cmi_cert_en_rsa_keygen_config_snmp(0, op, r, 0, 0, 0); });
    case 4:
      return client_call<cert_en_rsa_keygen_req_t>(
          in, [&](auto *r) { return cmi_cert_en_rsa_keygen_req(0, op, r, 0, 0, 0); });
    case 5:
      return client_call<cert_en_enroll_req_t>(
          in, [&](auto *r) { return cmi_cert_en_enroll_req(0, op, r, 0, 0, 0); });
    case 6:
      return client_call<cert_en_common_op_param_t>(
          in, [&](auto *r) { return cmi_cert_en_common_op_param_config(0, op, r, 0, 0, 0); });
    case 7:
      return client_call<cert_en_remote_conf_t>(
          in, [&](auto *r) { return cmi_cert_en_remote_config(0, op, r, 0, 0, 0); });
    case 8:
      return client_call<cert_en_filter_map_conf_t>(
          in, [&](auto *r) { return cmi_cert_en_filter_map_config(0, op, r, 0, 0, 0); });
    case 9:
      return client_call<cert_en_filter_map_conf_t>(
          in, [&](auto *r) { return cmi_cert_en_map_name_config_snmp(0, op, r, 0, 0, 0); });
    case 10:
      return client_call<cert_en_ssh_auth_conf_t>(
          in, [&](auto *r) { return cmi_cert_en_ssh_auth_config(0, op, r, 0, 0, 0); });
    case 11:
      return client_call<cert_en_ssh_auth_conf_t>(
          in, [&](auto *r) { return cmi_cert_en_iss_name_config_snmp(0, op, r, 0, 0, 0); });
    case 12: {
      const uint32_t item = in.word();
      return client_call<uint32_t>(
          in, [&](auto *v) { return cmi_cert_en_enable_info_config(0, op, item, v, 0, 0, 0); });
    }
    default: {
      // The caller's own request, of the length its header claims (a
      // header at least).
      const uint32_t req_len = in.word() % (CERT_EN_COMMON_OP_REQ_MAX + 64);
      std::vector<uint8_t> buf(std::max<size_t>(req_len, sizeof(cert_en_common_op_req_t)));
      in.fill(buf.data(), buf.size());
      std::memcpy(buf.data() + offsetof(cert_en_common_op_req_t, req_len), &req_len,
                  sizeof req_len);
      void *resp = nullptr;
      cmi_cert_en_common_op_req_resp(0, op, reinterpret_cast<cert_en_common_op_req_t *>(buf.data()),
                                     &resp, 0, 0, 0);
      std::free(resp);
      return;
    }
  }
}

}  // namespace

extern "C" int cmi_req_resp(uint32_t, uint32_t, void *req, void **resp, uint32_t *len, uint32_t,
                            uint32_t, uint32_t, uint32_t, uint32_t) {
  // Touch every byte the caller claims to send.
  volatile uint8_t sink = 0;
  for (uint32_t i = 0; i < *len; ++i) sink = sink ^ static_cast<const uint8_t *>(req)[i];
  if (g_script.give_answer && resp != nullptr) {
    void *buf = std::malloc(g_script.answer.size() + 1);
    if (!g_script.answer.empty()) std::memcpy(buf, g_script.answer.data(), g_script.answer.size());
    *resp = buf;
    *len = static_cast<uint32_t>(g_script.answer.size());
  }
  errno = EIO;
  return g_script.result;
}

extern "C" int vsh_print_mts_error_message(int32_t, int) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  vzfuzz::Input in(data, size);
  if (in.byte() < 64) {
    byte_order(in);
  } else {
    client_operation(in);
  }
  return 0;
}
