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
// Answers go back in network order. Which kinds there are, with their
// opcodes and record lengths, comes from the record catalogue
// (format/record_catalogue.h), and so does the order each operation leaves
// its words in: most hand the record back in host order, a few leave some
// words in network order themselves (common/answer_order.h), and only the
// words still in host order are turned.
#include "dispatch.h"

#include <array>
#include <cstring>

#include "common/answer_order.h"
#include "common/daemon_requests.h"
#include "common/store_check.h"
#include "format/big_endian.h"
#include "format/record_catalogue.h"
#include "vererarevoziz.h"
#include "vzplat/msg_wire.h"
#include "vzplat/pss2_held_reads.h"

namespace vzd {
namespace {

namespace cat = vz::catalogue;

// A configuration operation on its kind's record, in host order.
using Operation = int32_t (*)(int op, uint8_t *rec);

int32_t on_enable_item(int op, uint8_t *rec) {
  cert_en_enable_info_req_t req;
  std::memcpy(&req, rec, sizeof req);
  const int32_t rc =
      cert_en_enable_info_config(cert_en_pss_uri, cert_en_debug_pss_uri, op, req.item, &req.value);
  std::memcpy(rec, &req, sizeof req);
  return rc;
}

int32_t on_store_type(int op, uint8_t *rec) {
  uint32_t value;
  std::memcpy(&value, rec, sizeof value);
  const int32_t rc = cert_en_certstore_config(cert_en_pss_uri, op, &value);
  std::memcpy(rec, &value, sizeof value);
  return rc;
}

template <typename Rec, int32_t (*Config)(const char *, int, Rec *)>
int32_t on_record(int op, uint8_t *rec) {
  return Config(cert_en_pss_uri, op, reinterpret_cast<Rec *>(rec));
}

struct Answerer {
  uint32_t kind;
  Operation operation;
};

template <uint32_t Kind, typename Rec, int32_t (*Config)(const char *, int, Rec *)>
constexpr Answerer record_answerer() {
  static_assert(cat::size_of_kind(Kind) == sizeof(Rec),
                "the operation's record is not its kind's catalogue row");
  return {Kind, on_record<Rec, Config>};
}

// The kinds this daemon carries out. Key generation, enrollment and common
// operations (kinds 3, 7, 8) are not its work: every catalogue kind that is
// missing here is answered CERT_EN_NOT_SUPPORTED.
constexpr Answerer kAnswerers[] = {
    {CERT_EN_CMI_ENABLE_INFO, on_enable_item},
    record_answerer<CERT_EN_CMI_RSA_KEYGEN_CONFIG, cert_en_rsa_keygen_conf_t,
                    cert_en_rsa_keygen_config>(),
    record_answerer<CERT_EN_CMI_TRUSTPOINT_CONFIG, cert_en_trustpoint_conf_t,
                    cert_en_trustpoint_config>(),
    record_answerer<CERT_EN_CMI_COMMON_OP_PARAM_CONFIG, cert_en_common_op_param_t,
                    cert_en_common_op_param_config>(),
    record_answerer<CERT_EN_CMI_REMOTE_CONFIG, cert_en_remote_conf_t,
                    cert_en_remote_certstore_config>(),
    {CERT_EN_CMI_CONFIG, on_store_type},
    record_answerer<CERT_EN_CMI_FILTER_MAP_CONFIG, cert_en_filter_map_conf_t,
                    cert_en_filter_map_config>(),
    record_answerer<CERT_EN_CMI_SSH_AUTH_CONFIG, cert_en_ssh_auth_conf_t,
                    cert_en_ssh_auth_config>(),
};

constexpr Operation operation_of(uint32_t kind) {
  for (const Answerer &a : kAnswerers) {
    if (a.kind == kind) return a.operation;
  }
  return nullptr;
}

// A word of an answered kind that says no order would go back unturned.
constexpr bool every_answered_word_has_an_order() {
  // Walks the rows rather than comparing a found row with null, which
  // GCC's sanitizer builds do not take as a constant expression.
  for (const Answerer &a : kAnswerers) {
    bool found = false;
    for (const cat::Record &r : cat::kRecords) {
      if (r.request_kind != a.kind) continue;
      found = true;
      for (const cat::Field &f : r.fields) {
        if (cat::is_word(f) && f.answer == cat::Order::kNone) return false;
      }
    }
    if (!found) return false;
  }
  return true;
}
static_assert(every_answered_word_has_an_order(),
              "an answered kind has no catalogue row or a word of no answer order");

struct KindRoute {
  uint32_t opcode;
  uint32_t kind;
  uint32_t size;        // 0: kind 8, length from its header
  Operation operation;  // null: not supported
};

constexpr size_t count_request_kinds() {
  size_t n = 0;
  for (const cat::Record &r : cat::kRecords) n += r.request_kind != 0;
  return n;
}

constexpr auto build_routes() {
  std::array<KindRoute, count_request_kinds()> routes{};
  size_t n = 0;
  for (const cat::Record &r : cat::kRecords) {
    if (r.request_kind == 0) continue;
    routes[n++] = {r.opcode, r.request_kind, r.size, operation_of(r.request_kind)};
  }
  return routes;
}

constexpr auto kKinds = build_routes();

// The request arrives in network order; the answer leaves in it.
int32_t carry_out(const KindRoute &route, int op, uint8_t *rec) {
  if (route.operation == nullptr) return static_cast<int32_t>(CERT_EN_NOT_SUPPORTED);
  cert_en_conf_cmi_byteorder_convert(route.kind, rec);
  const int32_t rc = route.operation(op, rec);
  vztools::answer_to_network(route.kind, rec);
  return rc;
}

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

// Holds the reads of one operation for its commits (vzplat/pss2_held_reads.h).
class HeldReads {
 public:
  HeldReads() { plat_hold_reads_begin(); }
  ~HeldReads() { plat_hold_reads_end(); }
  HeldReads(const HeldReads &) = delete;
  HeldReads &operator=(const HeldReads &) = delete;
};

// The partial set (common/daemon_requests.h): GET, the spans copied over,
// SET, on the kind's own route, so both calls see and leave the record in
// network order. The daemon serves one request at a time, which makes the
// three steps one on a database file; on the cluster the SET's commit also
// holds what the GET read, so an entry another writer changed in between,
// or a GET served by a member that lagged behind, fails the SET
// (PSS2_ERR_IO, nothing written) rather than writing the old fields back.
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
  const HeldReads held;
  uint8_t entry[VZ_MSG_MAX_PAYLOAD];
  std::memcpy(entry, wanted, route->size);
  int32_t status = carry_out(*route, CERT_EN_GET_REQ, entry);
  if (status == static_cast<int32_t>(not_found)) {
    std::memcpy(entry, wanted, route->size);
  } else if (status != 0) {
    return {status, kind, 0};
  } else {
    for (uint32_t i = 0; i < count; ++i) {
      std::memcpy(entry + spans[i].off, wanted + spans[i].off, spans[i].len);
    }
  }
  status = carry_out(*route, CERT_EN_SET_REQ, entry);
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
  const int32_t status = carry_out(*route, static_cast<int>(op), payload);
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
