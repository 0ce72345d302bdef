// label_walk.cc: the label-order walks of the SNMP agent: the comparator,
// the four fills, the four next-label operations and the four label-order
// GETNEXTs, each written once and given its table's parameters below.
//
// One step: the GETNEXT copies the caller's record, asks for the label that
// follows the record's label, and fetches that label's entry through the
// table's own GET on the caller's URI; only a complete success is copied
// back. The next-label operation reads every label of the table from the
// database named by cert_en_pss_uri, as a fill does and with the fill's
// traces, and keeps the least label that sorts after the given one: one
// pass, the same answer as sorting the fill's snapshot and taking the first
// label after the given one, since label order is total (two labels compare
// equal only when they are the same string).
//
// Capacity. The filter-map and issuer-map tables set no limit, and a damaged
// database may hold more trustpoint or key-pair records than their limits,
// so the fills' snapshots grow with the table (label_snapshot.h) and every
// entry stays reachable whatever the table's size; a snapshot that cannot
// grow ends the fill with PSS2_ERR_NOMEM rather than leave entries out
// unseen. A step holds no snapshot: it reads the table once, O(n), keeping
// one label.
//
// Rules that keep a walk sound on any database:
//  - The fill stops at the first key past its table's kind. Keys sort by
//    their bytes and the kind is the key's first big-endian word, so no key
//    of the table can follow; reading on to the end of the database would
//    make a step cost the whole database instead of the table.
//  - The next label is the first one that sorts strictly after the given
//    one. A snapshot holding the same name twice (two damaged entries) then
//    still moves on instead of returning the given label again for ever.
//  - Bad stored input is skipped, traced at error level: a value that ends
//    before its label, or a label with no terminator within its slot or
//    before the value's end. Such a label cannot be read without passing
//    the value, and the walk goes on with the others.
//  - A label whose entry, fetched by label, holds another label (a damaged
//    label map) is passed over: the step goes on after the label it
//    reached, since the record's own label may lie behind it.
//  - A given label without terminator within its field is refused with
//    CERT_EN_LABEL_TOO_LONG, the record untouched; a cert_en_pss_uri without
//    terminator in its 256 bytes is not read as a string (the open fails
//    with PSS2_ERR_INVALID).
#include "snmp/label_walk.h"

#include <cstddef>
#include <cstring>

#include "format/store_keys.h"
#include "frame/byte_order.h"
#include "frame/db.h"
#include "frame/label.h"
#include "frame/pss.h"
#include "frame/trace.h"
#include "snmp/label_snapshot.h"
#include "vzplat/pss2.h"
#include "vzplat/trace.h"

namespace {

using vz::LabelSnapshot;

// The three snapshots; trustpoints and key pairs share one.
LabelSnapshot g_labels(CERT_EN_LABEL_SIZE, 26);
LabelSnapshot g_map_names(CERT_EN_NAME_SIZE, 64);
LabelSnapshot g_iss_names(CERT_EN_NAME_SIZE, 64);

// ---- Fills -------------------------------------------------------------------

struct FillParams {
  const char *name;         // the fill's name, first argument of its traces
  uint32_t kind;            // key kind of the table
  size_t start_key_size;    // the start key: kind, then zeros
  bool record_keys_only;    // take only keys whose index word is non-zero
  size_t value_off;         // offset of the label in the stored value
  LabelSnapshot *snapshot;  // slot size: the label's field size
  uint32_t end_status;      // marks a walk that ran out of keys
  bool trace_entry;         // "%s" at error level on entry
  bool trace_open_failure;  // "%s: cert_en_conf_open error %s"
};

constexpr FillParams kTrustpointFill = {
    .name = "fill_cert_en_trustpoint_labels",
    .kind = vz::kKindTrustpoint,
    .start_key_size = vz::kLabelKeySize,
    .record_keys_only = true,
    .value_off = 4,
    .snapshot = &g_labels,
    .end_status = CERT_EN_TRUSTPOINT_NO_MORE,
    .trace_entry = false,
    .trace_open_failure = true,
};
constexpr FillParams kRsaKeygenFill = {
    .name = "fill_cert_en_rsa_keygen_labels",
    .kind = vz::kKindRsaKey,
    .start_key_size = vz::kLabelKeySize,
    .record_keys_only = true,
    .value_off = 4,
    .snapshot = &g_labels,
    .end_status = CERT_EN_RSA_KEYGEN_NO_MORE,
    .trace_entry = false,
    .trace_open_failure = true,
};
constexpr FillParams kMapNameFill = {
    .name = "fill_cert_en_map_names",
    .kind = vz::kKindFilterMap,
    .start_key_size = vz::kNameKeySize,
    .record_keys_only = false,
    .value_off = 0,
    .snapshot = &g_map_names,
    .end_status = CERT_EN_NO_MORE_ENTRIES,
    .trace_entry = true,
    .trace_open_failure = false,
};
constexpr FillParams kIssNameFill = {
    .name = "fill_cert_en_iss_names",
    .kind = vz::kKindIssuer,
    .start_key_size = vz::kNameKeySize,
    .record_keys_only = false,
    .value_off = 4,
    .snapshot = &g_iss_names,
    .end_status = CERT_EN_NO_MORE_ENTRIES,
    .trace_entry = false,
    .trace_open_failure = true,
};

// The longest slot: a label taken is shorter.
constexpr size_t kMaxSlot =
    CERT_EN_LABEL_SIZE > CERT_EN_NAME_SIZE ? CERT_EN_LABEL_SIZE : CERT_EN_NAME_SIZE;

// The start key is no longer than the longest of the table keys.
constexpr size_t kMaxStartKey = vz::kLabelKeySize;
static_assert(vz::kNameKeySize <= kMaxStartKey);

// The kind of key as its first big-endian word; false when key is too short
// to hold one.
bool key_kind(const cert_en_pss_desc_t *key, uint32_t *kind) {
  if (key->ptr == nullptr || key->len < 4) return false;
  *kind = vz::key_kind(key->ptr);
  return true;
}

// True once the cursor has passed every key that can begin with kind.
bool past_kind(const cert_en_pss_desc_t *key, uint32_t kind) {
  const auto kind_bytes = vz::kind_key(kind);
  const size_t n = key->len < 4 ? key->len : 4;
  return key->ptr != nullptr && std::memcmp(key->ptr, kind_bytes.data(), n) > 0;
}

bool takes_key(const FillParams &p, const cert_en_pss_desc_t *key) {
  uint32_t kind = 0;
  if (!key_kind(key, &kind) || kind != p.kind) return false;
  if (!p.record_keys_only) return true;
  // A label map entry has index word 0; a key too short for one is no record.
  return key->len >= vz::kKeyIndexOff + 4 && vz::load_be32(key->ptr, vz::kKeyIndexOff) != 0;
}

// Hands the label stored at p.value_off of value to take(label, len) ->
// status; a label that cannot be read within the value and the slot is
// skipped. Returns 0 or take's status.
template <typename Take>
uint32_t take_label(const FillParams &p, const cert_en_pss_desc_t *value, Take &take) {
  const size_t slot = p.snapshot->slot_size();
  const char *label = nullptr;
  size_t len = 0;
  if (value != nullptr && value->ptr != nullptr && value->len > p.value_off) {
    const size_t avail = value->len - p.value_off < slot ? value->len - p.value_off : slot;
    label = static_cast<const char *>(value->ptr) + p.value_off;
    const void *end = std::memchr(label, '\0', avail);
    len = end == nullptr ? 0 : static_cast<size_t>(static_cast<const char *>(end) - label);
    if (end == nullptr) label = nullptr;
  }
  if (label == nullptr) {
    TRACE_ERR("%s: skipping an entry whose stored label is not terminated within %u bytes", p.name,
              static_cast<unsigned>(slot));
    return 0;
  }
  return take(label, len);
}

// Reads the labels of every key of the table after the cursor's key.
// Returns p.end_status when the keys ran out, or the status that ended the
// walk.
template <typename Take>
uint32_t read_labels(const FillParams &p, vz::DbSession &db, cert_en_pss_desc_t *key, Take &take) {
  while (key != nullptr && !past_kind(key, p.kind)) {
    if (takes_key(p, key)) {
      uint32_t status = 0;
      const cert_en_pss_desc_t *value = vz::pss_getvalue(db.handle(), &status);
      if (status != 0) return status;
      status = take_label(p, value, take);
      if (status != 0) return status;
    }
    // A step that yields no key ends the walk like the end of the database.
    uint32_t step_status = 0;
    key = cert_en_pss2_move2location(db.ref(), PSS2_LOC_NEXT, &step_status);
  }
  return p.end_status;
}

// Reads every label of p's table in uri and hands each to take, with the
// fill's traces. Returns 0 once the table's keys ran out, or the status
// that ended the reading.
template <typename Take>
uint32_t read_table(const FillParams &p, const char *uri, Take take) {
  if (p.trace_entry) TRACE_ERR("%s", p.name);
  vz::DbSession db(uri);
  if (!db.is_open()) {
    if (p.trace_open_failure) {
      TRACE_ERR("%s: cert_en_conf_open error %s", p.name, syserr2str(db.open_status()));
    }
    return db.open_status();
  }
  // The kind word, zero-filled to the table's key size: the table's first key.
  uint8_t start_bytes[kMaxStartKey] = {};
  const auto kind_bytes = vz::kind_key(p.kind);
  std::memcpy(start_bytes, kind_bytes.data(), kind_bytes.size());
  cert_en_pss_desc_t start = {start_bytes, static_cast<uint32_t>(p.start_key_size)};
  uint32_t status = 0;
  cert_en_pss_desc_t *key = cert_en_pss2_move2key(db.ref(), &start, &status);
  if (status == 0 || status == vz::kPssNotFound) status = read_labels(p, db, key, take);
  db.close();
  if (status == p.end_status) return 0;
  TRACE_ERR("%s: error %s", p.name, syserr2str(status));
  return status;
}

uint32_t fill_snapshot(const FillParams &p, const char *uri, int *count) {
  p.snapshot->clear();
  const uint32_t status = read_table(p, uri, [&](const char *label, size_t len) -> uint32_t {
    return p.snapshot->append(label, len) ? 0 : PSS2_ERR_NOMEM;
  });
  *count = p.snapshot->count();
  return status;
}

// Label order on strings of known length: shorter first, then bytes.
int compare_labels(const char *a, size_t la, const char *b, size_t lb) {
  if (la != lb) return la < lb ? -1 : 1;
  return std::memcmp(a, b, la);
}

// ---- Next label ----------------------------------------------------------------

struct NextParams {
  const char *name;       // the operation's name, first argument of its traces
  const char *fill_name;  // as its fill-failure trace names the fill
  const FillParams *fill;
  uint32_t end_status;
};

constexpr NextParams kTrustpointNext = {
    .name = "cert_en_getnext_trustpoint_label",
    .fill_name = "fill_cert_en_trustpoint_labels",
    .fill = &kTrustpointFill,
    .end_status = CERT_EN_TRUSTPOINT_NO_MORE,
};
constexpr NextParams kRsaKeypairNext = {
    .name = "cert_en_getnext_rsa_keypair_label",
    .fill_name = "fill_cert_en_rsa_keygen_labels",
    .fill = &kRsaKeygenFill,
    .end_status = CERT_EN_RSA_KEYGEN_NO_MORE,
};
constexpr NextParams kMapNameNext = {
    .name = "cert_en_getnext_map_name",
    .fill_name = "fill_cert_en_map_name",
    .fill = &kMapNameFill,
    .end_status = CERT_EN_NO_MORE_ENTRIES,
};
constexpr NextParams kIssNameNext = {
    .name = "cert_en_getnext_iss_name",
    .fill_name = "fill_cert_en_iss_name",
    .fill = &kIssNameFill,
    .end_status = CERT_EN_NO_MORE_ENTRIES,
};

// cert_en_pss_uri, the database the next-label steps read, when it is a
// terminated string; null otherwise, which the open refuses.
const char *next_label_uri() {
  return vz::has_terminator(cert_en_pss_uri, sizeof cert_en_pss_uri) ? cert_en_pss_uri : nullptr;
}

uint32_t next_label(const NextParams &p, char *label) {
  const LabelSnapshot &snapshot = *p.fill->snapshot;
  const size_t slot = snapshot.slot_size();
  if (!vz::has_terminator(label, slot)) {
    TRACE_ERR("%s: label is not terminated within %u bytes", p.name, static_cast<unsigned>(slot));
    return CERT_EN_LABEL_TOO_LONG;
  }
  const size_t given_len = std::strlen(label);
  char best[kMaxSlot];
  size_t best_len = 0;
  bool found = false;
  const uint32_t status =
      read_table(*p.fill, next_label_uri(), [&](const char *candidate, size_t len) -> uint32_t {
        if (compare_labels(candidate, len, label, given_len) > 0 &&
            (!found || compare_labels(candidate, len, best, best_len) < 0)) {
          std::memcpy(best, candidate, len);
          best_len = len;
          found = true;
        }
        return 0;
      });
  if (status != 0) {
    TRACE_ERR("%s: %s error %s", p.name, p.fill_name, syserr2str(status));
    return status;
  }
  if (!found) return p.end_status;
  std::memcpy(label, best, best_len);
  label[best_len] = '\0';
  return 0;
}

// ---- Label-order GETNEXT -----------------------------------------------------------

template <typename Record>
struct GetnextParams {
  const char *name;        // the operation's name, first argument of its traces
  const char *field_name;  // as the entry trace names the key field
  size_t key_off;          // the key field of the record
  size_t key_size;
  uint32_t (*next)(char *label);
  int32_t (*get)(const char *uri, int op, Record *rec);
  bool has_index;  // a non-zero index word at 0 makes the GET fetch by index
};

template <typename Record>
int32_t label_order_getnext(const GetnextParams<Record> &p, const char *uri, Record *rec) {
  if (rec == nullptr) return -1;
  const char *given = reinterpret_cast<const char *>(rec) + p.key_off;
  TRACE("%s: entering; %s %.*s", p.name, p.field_name, static_cast<int>(p.key_size), given);
  if (!vz::has_terminator(given, p.key_size)) {
    TRACE_ERR("%s: %s is not terminated within %u bytes", p.name, p.field_name,
              static_cast<unsigned>(p.key_size));
    return static_cast<int32_t>(CERT_EN_LABEL_TOO_LONG);
  }
  Record local;
  std::memcpy(&local, rec, sizeof local);
  char *key = reinterpret_cast<char *>(&local) + p.key_off;
  const bool by_label = !p.has_index || vz::load_be32(rec, 0) == 0;
  char walked[kMaxSlot];
  for (;;) {
    const uint32_t status = p.next(key);
    if (status != 0) return static_cast<int32_t>(status);
    std::memcpy(walked, key, p.key_size);
    const int32_t rc = p.get(uri, CERT_EN_GET_REQ, &local);
    if (rc != 0) return rc;
    if (!by_label || std::strncmp(walked, key, p.key_size) == 0) break;
    // A damaged entry: the label leads to a record of another label. The
    // walk goes on after the label it reached, never from the record's,
    // which could lie behind it and make the walk return to it for ever.
    std::memcpy(&local, rec, sizeof local);
    std::memcpy(key, walked, p.key_size);
  }
  std::memcpy(rec, &local, sizeof *rec);
  return 0;
}

static_assert(offsetof(cert_en_trustpoint_conf_t, label) == 4);
static_assert(offsetof(cert_en_rsa_keygen_conf_t, label) == 4);
static_assert(offsetof(cert_en_filter_map_conf_t, map_name) == 0);
static_assert(offsetof(cert_en_ssh_auth_conf_t, issuer_name) == 4);

constexpr GetnextParams<cert_en_trustpoint_conf_t> kTrustpointGetnext = {
    .name = "cert_en_trustpoint_getnext_snmp",
    .field_name = "label",
    .key_off = offsetof(cert_en_trustpoint_conf_t, label),
    .key_size = CERT_EN_LABEL_SIZE,
    .next = cert_en_getnext_trustpoint_label,
    .get = cert_en_trustpoint_config,
    .has_index = true,
};
constexpr GetnextParams<cert_en_rsa_keygen_conf_t> kRsaKeygenGetnext = {
    .name = "cert_en_rsa_keygen_getnext_snmp",
    .field_name = "label",
    .key_off = offsetof(cert_en_rsa_keygen_conf_t, label),
    .key_size = CERT_EN_LABEL_SIZE,
    .next = cert_en_getnext_rsa_keypair_label,
    .get = cert_en_rsa_keygen_config,
    .has_index = true,
};
constexpr GetnextParams<cert_en_filter_map_conf_t> kMapNameGetnext = {
    .name = "cert_en_map_name_getnext_snmp",
    .field_name = "map_name",
    .key_off = offsetof(cert_en_filter_map_conf_t, map_name),
    .key_size = CERT_EN_NAME_SIZE,
    .next = cert_en_getnext_map_name,
    .get = cert_en_filter_map_config,
    .has_index = false,
};
constexpr GetnextParams<cert_en_ssh_auth_conf_t> kIssNameGetnext = {
    .name = "cert_en_iss_name_getnext_snmp",
    .field_name = "cert_issuer_name",
    .key_off = offsetof(cert_en_ssh_auth_conf_t, issuer_name),
    .key_size = CERT_EN_NAME_SIZE,
    .next = cert_en_getnext_iss_name,
    .get = cert_en_ssh_auth_config,
    .has_index = false,
};

}  // namespace

int cert_en_label_compare(const void *a, const void *b) {
  const char *sa = static_cast<const char *>(a);
  const char *sb = static_cast<const char *>(b);
  const size_t la = std::strlen(sa);
  const size_t lb = std::strlen(sb);
  if (la != lb) return la < lb ? -1 : 1;
  return std::strcmp(sa, sb);
}

uint32_t fill_cert_en_trustpoint_labels(const char *uri, int *count) {
  return fill_snapshot(kTrustpointFill, uri, count);
}
uint32_t fill_cert_en_rsa_keygen_labels(const char *uri, int *count) {
  return fill_snapshot(kRsaKeygenFill, uri, count);
}
uint32_t fill_cert_en_map_names(const char *uri, int *count) {
  return fill_snapshot(kMapNameFill, uri, count);
}
uint32_t fill_cert_en_iss_names(const char *uri, int *count) {
  return fill_snapshot(kIssNameFill, uri, count);
}

uint32_t cert_en_getnext_trustpoint_label(char *label) {
  return next_label(kTrustpointNext, label);
}
uint32_t cert_en_getnext_rsa_keypair_label(char *label) {
  return next_label(kRsaKeypairNext, label);
}
uint32_t cert_en_getnext_map_name(char *label) { return next_label(kMapNameNext, label); }
uint32_t cert_en_getnext_iss_name(char *label) { return next_label(kIssNameNext, label); }

int32_t cert_en_trustpoint_getnext_snmp(const char *uri, cert_en_trustpoint_conf_t *rec) {
  return label_order_getnext(kTrustpointGetnext, uri, rec);
}
int32_t cert_en_rsa_keygen_getnext_snmp(const char *uri, cert_en_rsa_keygen_conf_t *rec) {
  return label_order_getnext(kRsaKeygenGetnext, uri, rec);
}
int32_t cert_en_map_name_getnext_snmp(const char *uri, cert_en_filter_map_conf_t *rec) {
  return label_order_getnext(kMapNameGetnext, uri, rec);
}
int32_t cert_en_iss_name_getnext_snmp(const char *uri, cert_en_ssh_auth_conf_t *rec) {
  return label_order_getnext(kIssNameGetnext, uri, rec);
}
