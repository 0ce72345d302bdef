// dispatch.cc: which request kind each message opcode carries, how long its
// record must be, and which configuration operation answers it.
//
// A request is checked before anything touches it: a known opcode and the
// exact record length of its kind (kind 8: a length within its bounds that
// equals its req_len). Key generation, enrollment and common operations
// (kinds 3, 7, 8) are not this daemon's work and are answered with
// CERT_EN_NOT_SUPPORTED. Beside the kinds it answers the daemon's own
// requests, the store check and the partial set (common/daemon_requests.h).
//
// Answers go back in network order. Most operations hand the record back in
// host order, so the kind's own conversion turns it; three leave integers
// in network order themselves: the remote store record (remote_id,
// crl_timer), the issuer map (iss_param) and the certificate-store type,
// whose answers are turned only where the operation left host order.
#include "dispatch.h"

#include <cstring>

#include "common/daemon_requests.h"
#include "common/store_check.h"
#include "format/big_endian.h"
#include "vererarevoziz.h"
#include "vzplat/msg_wire.h"

namespace vzd {
namespace {

int32_t do_enable_info(int op, uint8_t *rec) {
  cert_en_conf_cmi_byteorder_convert(CERT_EN_CMI_ENABLE_INFO, rec);
  cert_en_enable_info_req_t req;
  std::memcpy(&req, rec, sizeof req);
  const int32_t rc =
      cert_en_enable_info_config(cert_en_pss_uri, cert_en_debug_pss_uri, op, req.item, &req.value);
  std::memcpy(rec, &req, sizeof req);
  cert_en_conf_cmi_byteorder_convert(CERT_EN_CMI_ENABLE_INFO, rec);
  return rc;
}

// The value comes back from the operation in network order already.
int32_t do_certstore(int op, uint8_t *rec) {
  cert_en_conf_cmi_byteorder_convert(CERT_EN_CMI_CONFIG, rec);
  uint32_t value;
  std::memcpy(&value, rec, sizeof value);
  const int32_t rc = cert_en_certstore_config(cert_en_pss_uri, op, &value);
  std::memcpy(rec, &value, sizeof value);
  return rc;
}

// A record kind whose operation returns every integer in host order.
template <typename Rec, int32_t (*Config)(const char *, int, Rec *), uint32_t Kind>
int32_t do_record(int op, uint8_t *rec) {
  cert_en_conf_cmi_byteorder_convert(Kind, rec);
  const int32_t rc = Config(cert_en_pss_uri, op, reinterpret_cast<Rec *>(rec));
  cert_en_conf_cmi_byteorder_convert(Kind, rec);
  return rc;
}

// A record kind whose operation leaves every integer but set_time in
// network order.
template <typename Rec, int32_t (*Config)(const char *, int, Rec *), uint32_t Kind>
int32_t do_record_net(int op, uint8_t *rec) {
  cert_en_conf_cmi_byteorder_convert(Kind, rec);
  const int32_t rc = Config(cert_en_pss_uri, op, reinterpret_cast<Rec *>(rec));
  uint32_t set_time;
  std::memcpy(&set_time, rec + offsetof(Rec, set_time), sizeof set_time);
  vz::store_be32(rec, offsetof(Rec, set_time), set_time);
  return rc;
}

int32_t do_not_supported(int, uint8_t *) { return static_cast<int32_t>(CERT_EN_NOT_SUPPORTED); }

struct KindRoute {
  uint32_t opcode;
  uint32_t kind;
  uint32_t size;  // 0: kind 8, length from its header
  int32_t (*run)(int op, uint8_t *rec);
};

constexpr KindRoute kKinds[] = {
    {CERT_EN_MSG_ENABLE_INFO, CERT_EN_CMI_ENABLE_INFO, sizeof(cert_en_enable_info_req_t),
     do_enable_info},
    {CERT_EN_MSG_RSA_KEYGEN_CONFIG, CERT_EN_CMI_RSA_KEYGEN_CONFIG,
     sizeof(cert_en_rsa_keygen_conf_t),
     do_record<cert_en_rsa_keygen_conf_t, cert_en_rsa_keygen_config,
               CERT_EN_CMI_RSA_KEYGEN_CONFIG>},
    {CERT_EN_MSG_RSA_KEYGEN_REQ, CERT_EN_CMI_RSA_KEYGEN_REQ, sizeof(cert_en_rsa_keygen_req_t),
     do_not_supported},
    {CERT_EN_MSG_TRUSTPOINT_CONFIG, CERT_EN_CMI_TRUSTPOINT_CONFIG,
     sizeof(cert_en_trustpoint_conf_t),
     do_record<cert_en_trustpoint_conf_t, cert_en_trustpoint_config,
               CERT_EN_CMI_TRUSTPOINT_CONFIG>},
    {CERT_EN_MSG_ENROLL_REQ, CERT_EN_CMI_ENROLL_REQ, sizeof(cert_en_enroll_req_t),
     do_not_supported},
    {CERT_EN_MSG_COMMON_OP_REQ, CERT_EN_CMI_COMMON_OP_REQ, 0, do_not_supported},
    {CERT_EN_MSG_COMMON_OP_PARAM_CONFIG, CERT_EN_CMI_COMMON_OP_PARAM_CONFIG,
     sizeof(cert_en_common_op_param_t),
     do_record<cert_en_common_op_param_t, cert_en_common_op_param_config,
               CERT_EN_CMI_COMMON_OP_PARAM_CONFIG>},
    {CERT_EN_MSG_REMOTE_CONFIG, CERT_EN_CMI_REMOTE_CONFIG, sizeof(cert_en_remote_conf_t),
     do_record_net<cert_en_remote_conf_t, cert_en_remote_certstore_config,
                   CERT_EN_CMI_REMOTE_CONFIG>},
    {CERT_EN_MSG_CONFIG, CERT_EN_CMI_CONFIG, sizeof(uint32_t), do_certstore},
    {CERT_EN_MSG_FILTER_MAP_CONFIG, CERT_EN_CMI_FILTER_MAP_CONFIG,
     sizeof(cert_en_filter_map_conf_t),
     do_record<cert_en_filter_map_conf_t, cert_en_filter_map_config,
               CERT_EN_CMI_FILTER_MAP_CONFIG>},
    {CERT_EN_MSG_SSH_AUTH_CONFIG, CERT_EN_CMI_SSH_AUTH_CONFIG, sizeof(cert_en_ssh_auth_conf_t),
     do_record_net<cert_en_ssh_auth_conf_t, cert_en_ssh_auth_config, CERT_EN_CMI_SSH_AUTH_CONFIG>},
};

const KindRoute *find_kind(uint32_t opcode) {
  for (const KindRoute &k : kKinds) {
    if (k.opcode == opcode) return &k;
  }
  return nullptr;
}

// The length of a common operation request is its req_len (big-endian in
// the frame), within a header and the largest request.
bool common_op_length_ok(const uint8_t *payload, uint32_t len) {
  if (len < CERT_EN_COMMON_OP_HDR_SIZE || len > CERT_EN_COMMON_OP_REQ_MAX) return false;
  return vz::load_be32(payload, offsetof(cert_en_common_op_req_t, req_len)) == len;
}

// The check request (common/daemon_requests.h): the daemon's own
// databases, read in this process (they were checked in a child at start
// and are served as they are).
Outcome store_check(uint8_t *payload, uint32_t len) {
  uint32_t first = 0;
  if (!vztools::decode_check_request(payload, len, &first)) {
    return {static_cast<int32_t>(CERT_EN_BAD_REQUEST), 0, 0};
  }
  vztools::CheckOutcome all = vztools::check_here(cert_en_pss_uri, vztools::DbRole::kConf);
  if (vztools::debug_db_is_separate()) {
    vztools::add_outcome(&all, vztools::check_here(cert_en_debug_pss_uri, vztools::DbRole::kDebug),
                         vztools::DbRole::kDebug);
  }
  return {0, 0, vztools::encode_check_page(all, first, payload, VZ_MSG_MAX_PAYLOAD)};
}

// The tables a partial set reaches, with the status of a GET that finds
// no entry.
struct PartialSetKind {
  uint32_t kind;
  uint32_t not_found;
};

constexpr PartialSetKind kPartialSetKinds[] = {
    {CERT_EN_CMI_RSA_KEYGEN_CONFIG, CERT_EN_RSA_KEYGEN_NOT_FOUND},
    {CERT_EN_CMI_TRUSTPOINT_CONFIG, CERT_EN_TRUSTPOINT_NOT_FOUND},
    {CERT_EN_CMI_COMMON_OP_PARAM_CONFIG, CERT_EN_PSS_ERR_NOT_FOUND},
    {CERT_EN_CMI_REMOTE_CONFIG, CERT_EN_PSS_ERR_NOT_FOUND},
    {CERT_EN_CMI_FILTER_MAP_CONFIG, CERT_EN_PSS_ERR_NOT_FOUND},
    {CERT_EN_CMI_SSH_AUTH_CONFIG, CERT_EN_PSS_ERR_NOT_FOUND},
};

const KindRoute *find_record_kind(uint32_t kind, uint32_t *not_found) {
  for (const PartialSetKind &p : kPartialSetKinds) {
    if (p.kind != kind) continue;
    *not_found = p.not_found;
    for (const KindRoute &k : kKinds) {
      if (k.kind == kind) return &k;
    }
  }
  return nullptr;
}

// The partial set (common/daemon_requests.h): GET, the spans copied over,
// SET, on the kind's own route, so both calls see and leave the record in
// network order. The daemon serves one request at a time, which makes the
// three steps one.
Outcome partial_set(uint32_t op, uint8_t *payload, uint32_t len) {
  const int32_t bad = static_cast<int32_t>(CERT_EN_BAD_REQUEST);
  uint32_t kind = 0, count = 0;
  if (op != CERT_EN_SET_REQ || !vztools::decode_partial_set_head(payload, len, &kind, &count)) {
    return {bad, 0, 0};
  }
  uint32_t not_found = 0;
  const KindRoute *route = find_record_kind(kind, &not_found);
  if (route == nullptr || count == 0 || count > vztools::kPartialSetMaxSpans) return {bad, 0, 0};
  const uint32_t rec_off = vztools::partial_set_record_off(count);
  if (len != rec_off + route->size) return {bad, kind, 0};
  vztools::PartialSetSpan spans[vztools::kPartialSetMaxSpans];
  for (uint32_t i = 0; i < count; ++i) {
    spans[i] = vztools::decode_partial_set_span(payload, i);
    // A span of no bytes names no field: a caller's mistake, not a no-op.
    if (spans[i].len == 0 || spans[i].off > route->size ||
        spans[i].len > route->size - spans[i].off) {
      return {bad, kind, 0};
    }
  }
  uint8_t *wanted = payload + rec_off;
  uint8_t entry[VZ_MSG_MAX_PAYLOAD];
  std::memcpy(entry, wanted, route->size);
  int32_t status = route->run(CERT_EN_GET_REQ, entry);
  if (status == static_cast<int32_t>(not_found)) {
    std::memcpy(entry, wanted, route->size);
  } else if (status != 0) {
    return {status, kind, 0};
  } else {
    for (uint32_t i = 0; i < count; ++i) {
      std::memcpy(entry + spans[i].off, wanted + spans[i].off, spans[i].len);
    }
  }
  status = route->run(CERT_EN_SET_REQ, entry);
  if (status != 0) return {status, kind, 0};
  std::memcpy(wanted, entry, route->size);
  return {0, kind, len};
}

}  // namespace

Outcome dispatch_request(uint32_t opcode, uint32_t op, uint8_t *payload, uint32_t len) {
  const int32_t bad = static_cast<int32_t>(CERT_EN_BAD_REQUEST);
  if (opcode == vztools::kStoreCheckOpcode) return store_check(payload, len);
  if (opcode == vztools::kPartialSetOpcode) return partial_set(op, payload, len);
  const KindRoute *route = find_kind(opcode);
  if (route == nullptr) return {bad, 0, 0};
  const bool length_ok = route->size == 0 ? common_op_length_ok(payload, len) : len == route->size;
  if (!length_ok) return {bad, route->kind, 0};
  const int32_t status = route->run(static_cast<int>(op), payload);
  return {status, route->kind, status == 0 ? len : 0};
}

uint32_t opcode_kind(uint32_t opcode) {
  const KindRoute *route = find_kind(opcode);
  return route != nullptr ? route->kind : 0;
}

uint32_t kind_opcode(uint32_t kind) {
  for (const KindRoute &k : kKinds) {
    if (k.kind == kind) return k.opcode;
  }
  return 0;
}

}  // namespace vzd
