// store_check.cc: the whole-database walk, the findings, the repair plan
// and the child process that reads an untrusted file (store_check.h).
#include "common/store_check.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "common/child_process.h"
#include "common/files.h"
#include "format/store_format.h"
#include "vererarevoziz.h"
#include "vzplat/msg_wire.h"
#include "vzplat/pss2.h"

namespace vztools {
namespace {

// Stored words are big-endian, as the message service's are.
uint32_t load_be32(const void *buf, size_t off) {
  return vz_wire_get32(buf, static_cast<uint32_t>(off));
}
void store_be32(void *buf, size_t off, uint32_t v) {
  vz_wire_put32(buf, static_cast<uint32_t>(off), v);
}

// What the walk knows of each label-keyed table.
struct LabelTableInfo {
  const char *name;  // "trustpoint", "key pair"
  uint32_t kind;
  uint32_t max_entries;
  size_t value_size;
  int count_word;  // 0: key pairs, 1: trustpoints
};

constexpr LabelTableInfo kKeyPairs = {"key pair", vz::kKindRsaKey, vz::kMaxKeyPairs,
                                      sizeof(cert_en_rsa_keygen_conf_t), 0};
constexpr LabelTableInfo kTrustpoints = {"trustpoint", vz::kKindTrustpoint, vz::kMaxTrustpoints,
                                         sizeof(cert_en_trustpoint_conf_t), 1};
// Both records: a 32-bit index, then the label.
constexpr size_t kRecordLabelOff = offsetof(cert_en_trustpoint_conf_t, label);
static_assert(offsetof(cert_en_rsa_keygen_conf_t, label) == kRecordLabelOff);

LabelTableScan &table_of(Scan &s, const LabelTableInfo &t) {
  return t.kind == vz::kKindRsaKey ? s.keypairs : s.trustpoints;
}
const LabelTableScan &table_of(const Scan &s, const LabelTableInfo &t) {
  return t.kind == vz::kKindRsaKey ? s.keypairs : s.trustpoints;
}

std::string hex_word(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

// A label or name for a line of text: printable ASCII as it is, anything
// else as \xNN, quoted.
std::string shown(const std::string &s) {
  std::string out = "'";
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '\'') {
      out += static_cast<char>(c);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    }
  }
  return out + "'";
}

// A text field of size bytes at off of bytes: terminated within the field
// (and, when zero_fill, only zeros after the terminator).
struct Field {
  std::string text;
  bool terminated = false;
  bool zero_filled = true;
};

Field field_at(const std::vector<uint8_t> &bytes, size_t off, size_t size) {
  Field f;
  if (off >= bytes.size()) return f;
  const size_t avail = std::min(size, bytes.size() - off);
  const auto *p = bytes.data() + off;
  const void *nul = std::memchr(p, 0, avail);
  const size_t len = nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - p) : avail;
  f.text.assign(reinterpret_cast<const char *>(p), len);
  f.terminated = nul != nullptr;  // within the field, as far as the bytes reach
  for (size_t i = len; i < avail; ++i) f.zero_filled = f.zero_filled && p[i] == 0;
  return f;
}

bool zeros(const std::vector<uint8_t> &bytes, size_t from) {
  for (size_t i = from; i < bytes.size(); ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

Finding damage(std::string code, std::string text) { return Finding{true, code, text}; }

class Walker {
 public:
  explicit Walker(Scan &scan) : s_(scan) {}
  void take(const Entry &e);

 private:
  void global(const Entry &e);
  void label_entry(const LabelTableInfo &t, const Entry &e);
  void op_param(const Entry &e);
  void named(const char *what, size_t key_size, size_t value_size, size_t name_off, const Entry &e);
  void remote(const Entry &e);
  void fixed(const std::string &what, size_t key_size, size_t value_size, const Entry &e);
  void value_size(const std::string &what, size_t got, size_t want) {
    s_.findings.push_back(damage("value-size", what + ": a value of " + std::to_string(got) +
                                                   " bytes, " + std::to_string(want) +
                                                   " expected"));
  }
  void unknown(const Entry &e, const std::string &why) {
    s_.findings.push_back(
        damage("unknown-key", "a key of " + std::to_string(e.key.size()) + " bytes " + why));
  }
  Scan &s_;
};

void Walker::take(const Entry &e) {
  ++s_.entries;
  if (e.key.size() < 4) return unknown(e, "too short to name a kind");
  const uint32_t kind = load_be32(e.key.data(), 0);
  if (s_.role == DbRole::kDebug && kind != vz::kKindEnable) {
    return unknown(e, "of kind " + std::to_string(kind) + " in the debug database");
  }
  switch (kind) {
    case vz::kKindGlobal:
      return global(e);
    case vz::kKindRsaKey:
      return label_entry(kKeyPairs, e);
    case vz::kKindTrustpoint:
      return label_entry(kTrustpoints, e);
    case vz::kKindOpParam:
      return op_param(e);
    case vz::kKindRemote:
      return remote(e);
    case vz::kKindCertstore:
      return fixed("the certificate-store type", vz::kCertstoreKeySize, vz::kWordValueSize, e);
    case vz::kKindFilterMap:
      return named("filter map", vz::kNameKeySize, sizeof(cert_en_filter_map_conf_t),
                   offsetof(cert_en_filter_map_conf_t, map_name), e);
    case vz::kKindEnable:
      return fixed("debug item " + std::to_string(e.key.size() >= vz::kEnableKeySize
                                                      ? load_be32(e.key.data(), vz::kEnableItemOff)
                                                      : 0),
                   vz::kEnableKeySize, vz::kWordValueSize, e);
    case vz::kKindIssuer:
      return named("issuer map", vz::kNameKeySize, sizeof(cert_en_ssh_auth_conf_t),
                   offsetof(cert_en_ssh_auth_conf_t, issuer_name), e);
    default:
      return unknown(e, "of unknown kind " + hex_word(kind));
  }
}

void Walker::global(const Entry &e) {
  if (e.key.size() != vz::kLabelKeySize || !zeros(e.key, 4)) {
    return unknown(e, "of kind 1 that is not the global record's key");
  }
  s_.global_present = true;
  std::vector<uint8_t> v = e.value;
  if (v.size() != vz::kGlobalValueSize) {
    s_.global_size_ok = false;
    value_size("the global record", v.size(), vz::kGlobalValueSize);
  }
  v.resize(vz::kGlobalValueSize, 0);
  s_.counts[0] = load_be32(v.data(), vz::kNumRsaKeyOff);
  s_.counts[1] = load_be32(v.data(), vz::kNumTrustpointOff);
}

void Walker::label_entry(const LabelTableInfo &t, const Entry &e) {
  const std::string name = t.name;
  if (e.key.size() != vz::kLabelKeySize) return unknown(e, "of the " + name + " kind");
  const uint32_t subkind = load_be32(e.key.data(), vz::kKeySubkindOff);
  const uint32_t index = load_be32(e.key.data(), vz::kKeyIndexOff);
  if (subkind == vz::kSubkindRecord && zeros(e.key, vz::kKeyLabelOff)) {
    const std::string where = name + " at index " + std::to_string(index);
    if (index == 0 || index > t.max_entries) {
      s_.findings.push_back(
          damage("index-range", "a " + where + ", outside 1-" + std::to_string(t.max_entries)));
      return;
    }
    LabelRecord r;
    r.index = index;
    if (e.value.size() != t.value_size) value_size("the " + where, e.value.size(), t.value_size);
    const Field label = field_at(e.value, kRecordLabelOff, CERT_EN_LABEL_SIZE);
    r.terminated = label.terminated;
    r.label = label.text;
    if (!r.terminated) {
      s_.findings.push_back(
          damage("unterminated", "the " + where + ": a label without terminator in its field"));
    }
    table_of(s_, t).records.push_back(r);
    return;
  }
  if (subkind == vz::kSubkindLabelMap && index == 0) {
    LabelMapEntry m;
    m.key = e.key;
    const Field label = field_at(e.key, vz::kKeyLabelOff, CERT_EN_LABEL_SIZE);
    m.label = label.text;
    m.well_formed = label.terminated && label.zero_filled && e.value.size() == vz::kWordValueSize;
    if (e.value.size() >= 4) m.index = load_be32(e.value.data(), 0);
    if (!m.well_formed) {
      s_.findings.push_back(damage("map-malformed", "the " + name + " label map entry " +
                                                        shown(label.text) +
                                                        " is malformed (label or value size)"));
    }
    table_of(s_, t).maps.push_back(m);
    return;
  }
  unknown(e, "of the " + name + " kind with subkind " + std::to_string(subkind));
}

void Walker::op_param(const Entry &e) {
  if (e.key.size() != vz::kLabelKeySize ||
      load_be32(e.key.data(), vz::kKeySubkindOff) != vz::kSubkindLabelMap ||
      load_be32(e.key.data(), vz::kKeyIndexOff) != 0) {
    return unknown(e, "of the op-params kind");
  }
  const Field key_label = field_at(e.key, vz::kKeyLabelOff, CERT_EN_LABEL_SIZE);
  const std::string what = "the op-params block " + shown(key_label.text);
  if (!key_label.terminated || !key_label.zero_filled) {
    s_.findings.push_back(damage("unterminated", what + ": a key label without terminator"));
    return;
  }
  if (e.value.size() != sizeof(cert_en_common_op_param_t)) {
    value_size(what, e.value.size(), sizeof(cert_en_common_op_param_t));
  }
  const Field label = field_at(e.value, 0, CERT_EN_LABEL_SIZE);
  if (!label.terminated) {
    s_.findings.push_back(damage("unterminated", what + ": a label without terminator"));
  } else if (label.text != key_label.text) {
    s_.findings.push_back(damage("name-mismatch", what + ": its value names " + shown(label.text)));
  }
  s_.op_param_labels.push_back(key_label.text);
}

void Walker::named(const char *what_kind, size_t key_size, size_t value_size_want, size_t name_off,
                   const Entry &e) {
  const std::string kind = what_kind;
  if (e.key.size() != key_size) return unknown(e, "of the " + kind + " kind");
  const Field key_name = field_at(e.key, vz::kNameKeyNameOff, CERT_EN_NAME_SIZE);
  const std::string what = "the " + kind + " " + shown(key_name.text);
  if (!key_name.terminated || !key_name.zero_filled) {
    s_.findings.push_back(damage("unterminated", what + ": a key name without terminator"));
    return;
  }
  if (e.value.size() != value_size_want) value_size(what, e.value.size(), value_size_want);
  const Field name = field_at(e.value, name_off, CERT_EN_NAME_SIZE);
  if (!name.terminated) {
    s_.findings.push_back(damage("unterminated", what + ": a name without terminator"));
  } else if (name.text != key_name.text) {
    s_.findings.push_back(damage("name-mismatch", what + ": its value names " + shown(name.text)));
  }
  if (e.key.size() == vz::kNameKeySize && load_be32(e.key.data(), 0) == vz::kKindIssuer) {
    for (size_t off :
         {offsetof(cert_en_ssh_auth_conf_t, map1), offsetof(cert_en_ssh_auth_conf_t, map2)}) {
      if (off < e.value.size() && !field_at(e.value, off, CERT_EN_NAME_SIZE).terminated) {
        s_.findings.push_back(
            damage("unterminated", what + ": a filter-map name without terminator"));
      }
    }
  }
}

void Walker::remote(const Entry &e) {
  if (e.key.size() != vz::kIdKeySize) return unknown(e, "of the remote kind");
  const uint32_t id = load_be32(e.key.data(), 4);
  const std::string what = "the remote record " + std::to_string(id);
  if (e.value.size() != sizeof(cert_en_remote_conf_t)) {
    value_size(what, e.value.size(), sizeof(cert_en_remote_conf_t));
  }
  if (e.value.size() >= 4 && load_be32(e.value.data(), 0) != id) {
    s_.findings.push_back(damage(
        "name-mismatch",
        what + ": its value holds remote id " + std::to_string(load_be32(e.value.data(), 0))));
  }
}

void Walker::fixed(const std::string &what, size_t key_size, size_t value_size_want,
                   const Entry &e) {
  if (e.key.size() != key_size) return unknown(e, "of the kind of " + what);
  if (e.value.size() != value_size_want) value_size(what, e.value.size(), value_size_want);
}

// The walk over every key of an open handle, in key order.
uint32_t walk(pss2_hdl_t db, Walker &w, Scan &s) {
  uint8_t first = 0;
  pss2_desc_t start{&first, 1};
  uint32_t status = 0;
  pss2_move2key(&db, 1, &start, &status);
  if (status != 0 && status != PSS2_ERR_NOT_FOUND) return status;
  std::vector<uint8_t> previous;
  for (bool first_key = true;; first_key = false) {
    if (!first_key) {
      pss2_move2location(&db, 1, PSS2_LOC_NEXT, &status);
      if (status == PSS2_ERR_NOT_FOUND) return 0;
      if (status != 0) return status;
    }
    const pss2_desc_t *k = pss2_getkey(db, &status);
    if (k == nullptr) return status == PSS2_ERR_NO_CURSOR ? 0 : status;
    Entry e;
    const auto *kp = static_cast<const uint8_t *>(k->ptr);
    e.key.assign(kp, kp + k->len);
    if (!first_key && !(previous < e.key)) {
      s.findings.push_back(damage("key-order", "the keys do not ascend: the walk stops"));
      return 0;
    }
    const pss2_desc_t *v = pss2_getvalue(db, &status);
    if (v == nullptr) return status;
    const auto *vp = static_cast<const uint8_t *>(v->ptr);
    e.value.assign(vp, vp + v->len);
    w.take(e);
    previous = e.key;
  }
}

std::vector<uint8_t> record_key(uint32_t kind, uint32_t index) {
  std::vector<uint8_t> key(vz::kLabelKeySize, 0);
  store_be32(key.data(), 0, kind);
  store_be32(key.data(), vz::kKeyIndexOff, index);
  return key;
}

std::vector<uint8_t> map_key(uint32_t kind, const std::string &label) {
  std::vector<uint8_t> key(vz::kLabelKeySize, 0);
  store_be32(key.data(), 0, kind);
  store_be32(key.data(), vz::kKeySubkindOff, vz::kSubkindLabelMap);
  std::memcpy(key.data() + vz::kKeyLabelOff, label.data(),
              std::min(label.size(), size_t{CERT_EN_LABEL_SIZE - 1}));
  return key;
}

std::vector<uint8_t> word_value(uint32_t v) {
  std::vector<uint8_t> value(4);
  store_be32(value.data(), 0, v);
  return value;
}

// Indexes of the records of each terminated label.
std::map<std::string, std::vector<uint32_t>> labels_of(const LabelTableScan &t) {
  std::map<std::string, std::vector<uint32_t>> out;
  for (const LabelRecord &r : t.records) {
    if (r.terminated) out[r.label].push_back(r.index);
  }
  return out;
}

const LabelRecord *record_at(const LabelTableScan &t, uint32_t index) {
  for (const LabelRecord &r : t.records) {
    if (r.index == index) return &r;
  }
  return nullptr;
}

std::string indexes_text(const std::vector<uint32_t> &indexes) {
  std::string text;
  for (size_t i = 0; i < indexes.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == indexes.size() ? " and " : ", ") + std::to_string(indexes[i]);
  }
  return text;
}

// What is wrong with one label-keyed table's maps and count, given the
// labels that stay ambiguous (dup) and the records that stay (kept).
void table_damage(const Scan &s, const LabelTableInfo &t, std::vector<Finding> *out) {
  const LabelTableScan &table = table_of(s, t);
  const std::string name = t.name;
  const auto labels = labels_of(table);
  for (const auto &[label, indexes] : labels) {
    if (indexes.size() > 1) {
      out->push_back(damage("duplicate-label", "the " + name + " label " + shown(label) +
                                                   " is stored at indexes " +
                                                   indexes_text(indexes)));
    }
  }
  for (const LabelRecord &r : table.records) {
    if (!r.terminated || labels.at(r.label).size() > 1) continue;
    const bool mapped = std::any_of(table.maps.begin(), table.maps.end(), [&](const auto &m) {
      return m.well_formed && m.label == r.label && m.index == r.index;
    });
    if (!mapped) {
      out->push_back(damage("map-missing", "the " + name + " " + shown(r.label) + " at index " +
                                               std::to_string(r.index) +
                                               " has no label map entry to it"));
    }
  }
  for (const LabelMapEntry &m : table.maps) {
    if (!m.well_formed) continue;
    const std::string what = "the " + name + " label map entry " + shown(m.label) +
                             " points to index " + std::to_string(m.index);
    if (m.index == 0 || m.index > t.max_entries) {
      out->push_back(damage("map-range", what + ", outside 1-" + std::to_string(t.max_entries)));
      continue;
    }
    const LabelRecord *r = record_at(table, m.index);
    if (r == nullptr) {
      out->push_back(damage("map-dangling", what + ", which holds no " + name));
    } else if (!r->terminated || r->label != m.label) {
      out->push_back(
          damage("map-mismatch", what + ", which holds the " + name + " " + shown(r->label)));
    }
  }
  if (s.global_present && s.counts[t.count_word] != table.records.size()) {
    out->push_back(
        damage("count", "the " + name + " count is " + std::to_string(s.counts[t.count_word]) +
                            ", " + std::to_string(table.records.size()) + " records are stored"));
  }
}

// Codes whose damage the plan mends.
bool derived(const std::string &code) {
  return code == "count" || code == "global-missing" || code == "map-missing" ||
         code == "map-dangling" || code == "map-mismatch" || code == "map-range" ||
         code == "map-malformed";
}

// The records a table keeps once the chosen duplicates are resolved, and
// the deletions that resolve them.
struct Resolution {
  std::vector<LabelRecord> kept;
  std::set<std::string> ambiguous;
};

Resolution resolve(const LabelTableScan &table, const LabelTableInfo &t,
                   const std::set<uint32_t> &keep, std::set<uint32_t> *used, RepairPlan *plan) {
  Resolution out;
  const auto labels = labels_of(table);
  std::set<uint32_t> dropped;
  for (const auto &[label, indexes] : labels) {
    if (indexes.size() < 2) continue;
    uint32_t chosen = 0;
    for (uint32_t i : indexes) {
      if (keep.count(i) != 0) chosen = chosen == 0 ? i : UINT32_MAX;
    }
    if (chosen == 0 || chosen == UINT32_MAX) {
      out.ambiguous.insert(label);
      plan->left.push_back(damage("duplicate-label", "the " + std::string(t.name) + " label " +
                                                         shown(label) + " is stored at indexes " +
                                                         indexes_text(indexes) +
                                                         ": choose one with --keep-index N"));
      for (uint32_t i : indexes) {
        plan->shown.push_back(std::string(t.name) + " at index " + std::to_string(i) + ": label " +
                              shown(label));
      }
      continue;
    }
    used->insert(chosen);
    for (uint32_t i : indexes) {
      if (i == chosen) continue;
      dropped.insert(i);
      plan->changes.push_back({Change::kDelete,
                               record_key(t.kind, i),
                               {},
                               "delete the " + std::string(t.name) + " " + shown(label) +
                                   " at index " + std::to_string(i) + " (kept at index " +
                                   std::to_string(chosen) + ")"});
    }
  }
  for (const LabelRecord &r : table.records) {
    if (dropped.count(r.index) == 0) out.kept.push_back(r);
  }
  return out;
}

void plan_table(const Scan &s, const LabelTableInfo &t, const std::set<uint32_t> &keep,
                std::set<uint32_t> *used, RepairPlan *plan, uint32_t *count) {
  const LabelTableScan &table = table_of(s, t);
  const std::string name = t.name;
  const Resolution res = resolve(table, t, keep, used, plan);
  std::map<std::string, uint32_t> expected;
  for (const LabelRecord &r : res.kept) {
    if (r.terminated && res.ambiguous.count(r.label) == 0) expected[r.label] = r.index;
  }
  std::set<std::string> mapped;
  for (const LabelMapEntry &m : table.maps) {
    if (m.well_formed && res.ambiguous.count(m.label) != 0) continue;
    if (m.well_formed) {
      auto it = expected.find(m.label);
      if (it != expected.end() && it->second == m.index) {
        mapped.insert(m.label);
        continue;
      }
    }
    plan->changes.push_back(
        {Change::kDelete,
         m.key,
         {},
         "delete the " + name + " label map entry " + shown(m.label) +
             (m.well_formed ? " (to index " + std::to_string(m.index) + ")" : " (malformed)")});
  }
  for (const auto &[label, index] : expected) {
    if (mapped.count(label) != 0) continue;
    plan->changes.push_back({Change::kStore, map_key(t.kind, label), word_value(index),
                             "store the " + name + " label map entry " + shown(label) +
                                 " to index " + std::to_string(index)});
  }
  *count = static_cast<uint32_t>(res.kept.size());
}

std::string to_hex(const std::vector<uint8_t> &bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

bool from_hex(const std::string &text, std::vector<uint8_t> *out) {
  if (text.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned v = 0;
    if (std::sscanf(text.c_str() + i, "%2x", &v) != 1) return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// Fields of a line, split at tabs (the texts hold none: labels are escaped).
std::vector<std::string> fields(const std::string &line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

CheckOutcome outcome_of(const Scan &scan, const std::string &uri) {
  CheckOutcome out;
  if (scan.status == PSS2_ERR_NO_DB) {
    out.findings.push_back(
        Finding{false, "no-database", "there is no database at " + uri + " yet"});
    return out;
  }
  if (scan.status == PSS2_ERR_LINKED) {
    out.verdict = Verdict::kUnreadable;
    out.findings.push_back(damage("linked", "refused: " + uri +
                                                " is a symbolic link or its file has more than "
                                                "one hard link; a database is opened only by its "
                                                "one name (PSS2_ERR_LINKED)"));
    return out;
  }
  if (scan.status != 0) {
    out.verdict = Verdict::kUnreadable;
    out.findings.push_back(damage(
        "unreadable", "database damaged: the storage service reports " + status_text(scan.status)));
    return out;
  }
  out.findings = find_damage(scan);
  out.verdict = has_damage(out.findings) ? Verdict::kDamaged : Verdict::kClean;
  return out;
}

}  // namespace

Scan scan_store(const std::string &uri, DbRole role) {
  Scan s;
  s.role = role;
  uint32_t status = 0;
  pss2_hdl_t db = pss2_open(uri.c_str(), PSS2_OPEN_EXISTING, 0, 0, 0, &status);
  if (db == nullptr) {
    s.status = status;
    return s;
  }
  Walker w(s);
  s.status = walk(db, w, s);
  pss2_close(db);
  return s;
}

std::vector<Finding> find_damage(const Scan &s) {
  std::vector<Finding> out = s.findings;
  if (s.role == DbRole::kDebug) return out;
  if (!s.global_present) out.push_back(damage("global-missing", "the global record is missing"));
  table_damage(s, kKeyPairs, &out);
  table_damage(s, kTrustpoints, &out);
  std::set<std::string> trustpoints;
  for (const LabelRecord &r : s.trustpoints.records) trustpoints.insert(r.label);
  for (const std::string &label : s.op_param_labels) {
    if (trustpoints.count(label) == 0) {
      out.push_back(Finding{false, "op-params-orphan",
                            "the op-params block " + shown(label) + " belongs to no trustpoint"});
    }
  }
  return out;
}

bool has_damage(const std::vector<Finding> &findings) {
  return std::any_of(findings.begin(), findings.end(), [](const Finding &f) { return f.damage; });
}

RepairPlan plan_repair(const Scan &s, const std::set<uint32_t> &keep) {
  RepairPlan plan;
  for (const Finding &f : find_damage(s)) {
    if (f.damage && !derived(f.code) && f.code != "duplicate-label") plan.left.push_back(f);
  }
  if (s.role == DbRole::kDebug) return plan;
  std::set<uint32_t> used;
  uint32_t counts[2] = {0, 0};
  plan_table(s, kKeyPairs, keep, &used, &plan, &counts[0]);
  plan_table(s, kTrustpoints, keep, &used, &plan, &counts[1]);
  for (uint32_t i : keep) {
    if (used.count(i) == 0) {
      plan.left.push_back(damage("keep-index", "--keep-index " + std::to_string(i) +
                                                   " picks no record of a label stored twice"));
    }
  }
  // The counts last: a repair cut short is finished by the next one.
  if (!s.global_present || !s.global_size_ok || counts[0] != s.counts[0] ||
      counts[1] != s.counts[1]) {
    std::vector<uint8_t> key(vz::kLabelKeySize, 0);
    store_be32(key.data(), 0, vz::kKindGlobal);
    std::vector<uint8_t> value(vz::kGlobalValueSize, 0);
    store_be32(value.data(), vz::kNumRsaKeyOff, counts[0]);
    store_be32(value.data(), vz::kNumTrustpointOff, counts[1]);
    plan.changes.push_back({Change::kStore, key, value,
                            "store the global record: " + std::to_string(counts[0]) +
                                " key pairs, " + std::to_string(counts[1]) + " trustpoints"});
  }
  return plan;
}

uint32_t apply_change(const std::string &uri, const Change &c) {
  uint32_t status = 0;
  pss2_hdl_t db = pss2_open(uri.c_str(), PSS2_OPEN_EXISTING, 0, 0, 0, &status);
  if (db == nullptr) return status;
  std::vector<uint8_t> key = c.key, value = c.value;
  pss2_desc_t k{key.data(), static_cast<uint32_t>(key.size())};
  pss2_desc_t v{value.data(), static_cast<uint32_t>(value.size())};
  status = c.kind == Change::kStore ? pss2_store(db, &k, &v) : pss2_delete(db, &k, 0);
  if (c.kind == Change::kDelete && status == PSS2_ERR_NOT_FOUND) status = 0;
  pss2_close(db);
  return status;
}

std::vector<std::string> run_isolated(const std::function<void(int fd)> &job, bool *crashed) {
  std::string text;
  const ChildEnd end = run_in_child(job, &text);
  *crashed = !end.started || !end.exited || end.code != 0;
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string::npos) break;  // a line cut short by a crash
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::string encode(const Finding &f) {
  return std::string("F\t") + (f.damage ? "damage" : "note") + "\t" + f.code + "\t" + f.text;
}

std::string encode(const Change &c) {
  return std::string("C\t") + (c.kind == Change::kStore ? "store" : "delete") + "\t" +
         to_hex(c.key) + "\t" + to_hex(c.value) + "\t" + c.text;
}

bool decode(const std::string &line, Finding *f) {
  const auto parts = fields(line);
  if (parts.size() != 4 || parts[0] != "F") return false;
  *f = Finding{parts[1] == "damage", parts[2], parts[3]};
  return true;
}

bool decode(const std::string &line, Change *c) {
  const auto parts = fields(line);
  if (parts.size() != 5 || parts[0] != "C") return false;
  c->kind = parts[1] == "store" ? Change::kStore : Change::kDelete;
  c->text = parts[4];
  return from_hex(parts[2], &c->key) && from_hex(parts[3], &c->value);
}

CheckOutcome check_here(const std::string &uri, DbRole role) {
  return outcome_of(scan_store(uri, role), uri);
}

CheckOutcome check_isolated(const std::string &uri, DbRole role) {
  bool crashed = false;
  const auto lines = run_isolated(
      [&](int fd) {
        const CheckOutcome out = check_here(uri, role);
        std::string text = "V\t" + std::to_string(static_cast<int>(out.verdict)) + "\n";
        for (const Finding &f : out.findings) text += encode(f) + "\n";
        if (!write_all(fd, text)) _exit(3);
      },
      &crashed);
  CheckOutcome out;
  if (crashed || lines.empty() || lines[0].rfind("V\t", 0) != 0) {
    out.verdict = Verdict::kUnreadable;
    out.findings.push_back(damage("unreadable", crashed_reader_text(uri)));
    return out;
  }
  out.verdict = static_cast<Verdict>(std::atoi(lines[0].c_str() + 2));
  for (size_t i = 1; i < lines.size(); ++i) {
    Finding f;
    if (decode(lines[i], &f)) out.findings.push_back(f);
  }
  return out;
}

std::string crashed_reader_text(const std::string &what) {
  return "database damaged: reading " + what + " crashed the reader";
}

std::string status_text(uint32_t status) {
  switch (status) {
    case PSS2_ERR_INVALID:
      return "PSS2_ERR_INVALID";
    case PSS2_ERR_IO:
      return "PSS2_ERR_IO";
    case PSS2_ERR_NOT_FOUND:
      return "PSS2_ERR_NOT_FOUND";
    case PSS2_ERR_CORRUPT:
      return "PSS2_ERR_CORRUPT (not a database)";
    case PSS2_ERR_NO_DB:
      return "PSS2_ERR_NO_DB";
    case PSS2_ERR_NOMEM:
      return "PSS2_ERR_NOMEM";
    case PSS2_ERR_ACCESS:
      return "PSS2_ERR_ACCESS";
    case PSS2_ERR_LINKED:
      return "PSS2_ERR_LINKED";
    default:
      return hex_word(status);
  }
}

Verdict worse(Verdict a, Verdict b) { return static_cast<int>(a) > static_cast<int>(b) ? a : b; }

void add_outcome(CheckOutcome *all, CheckOutcome one, DbRole role) {
  all->verdict = worse(all->verdict, one.verdict);
  for (Finding &f : one.findings) {
    if (role == DbRole::kDebug) f.text = "debug database: " + f.text;
    all->findings.push_back(std::move(f));
  }
}

bool debug_db_is_separate() {
  return cert_en_debug_pss_uri[0] != '\0' &&
         std::strcmp(cert_en_debug_pss_uri, cert_en_pss_uri) != 0;
}

}  // namespace vztools
