// store_check_walk.cc: scan_store (store_check.h), the walk of every entry
// of a database in key order.
//
// Each entry is read through the stored format's codec (format/) and sorted
// by its key's kind: the global record's counts, the label-keyed tables'
// records and label map entries and the op-params labels are kept in the
// Scan for the findings and the plan; anything of the wrong size, shape or
// kind, and any text field without its terminator, becomes a finding of
// the walk itself. A key that does not follow the one before it can only
// come from a damaged file: the walk stops there, so it ends on any file.
// After the entries, the keys beside them in the database's part of the
// store (on the cluster, what else its prefix's range holds, the edges of
// the entry range included), which no table owns. Nothing here writes.
#include <algorithm>
#include <cstring>

#include "common/entry_walk.h"
#include "common/store_check.h"
#include "common/store_check_findings.h"
#include "common/store_check_tables.h"
#include "common/store_site.h"
#include "format/store_keys.h"
#include "vererarevoziz.h"
#include "vzplat/pss2.h"
#include "vzplat/pss2_foreign.h"

namespace vztools {
namespace {

// The codec's text fields are the records' own.
static_assert(vz::kKeyLabelSize == CERT_EN_LABEL_SIZE);
static_assert(vz::kKeyNameSize == CERT_EN_NAME_SIZE);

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

class Walker {
 public:
  explicit Walker(Scan &scan) : s_(scan) {}
  void take(const Entry &e);

 private:
  void global(const Entry &e);
  void label_entry(const LabelTableInfo &t, const Entry &e);
  void op_param(const Entry &e);
  void named(const char *what, size_t value_size, size_t name_off, const Entry &e);
  void remote(const Entry &e);
  void fixed(const std::string &what, size_t key_size, size_t value_size, const Entry &e);
  void value_size(const std::string &what, size_t got, size_t want) {
    s_.findings.push_back(finding::value_size(what, got, want));
  }
  void unknown(const Entry &e, const std::string &why) {
    s_.findings.push_back(finding::unknown_key(e.key.size(), why));
  }
  Scan &s_;
};

void Walker::take(const Entry &e) {
  // A restore cut short left its mark (store_site.h): "from <backup>".
  if (e.key == restore_mark_key()) {
    return s_.findings.push_back(
        finding::unfinished_restore(std::string(e.value.begin(), e.value.end())));
  }
  ++s_.entries;
  if (e.key.size() < 4) return unknown(e, "too short to name a kind");
  const uint32_t kind = vz::key_kind(e.key.data());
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
      return named("filter map", sizeof(cert_en_filter_map_conf_t),
                   offsetof(cert_en_filter_map_conf_t, map_name), e);
    case vz::kKindEnable: {
      const uint32_t item =
          e.key.size() >= vz::kEnableKeySize ? vz::enable_key_item(e.key.data()) : 0;
      return fixed("debug item " + std::to_string(item), vz::kEnableKeySize, vz::kWordValueSize, e);
    }
    case vz::kKindIssuer:
      return named("issuer map", sizeof(cert_en_ssh_auth_conf_t),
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
  v.resize(vz::kGlobalValueSize, 0);  // a short value counts what it holds
  const vz::GlobalCounts counts = vz::decode_global_value(v.data());
  s_.counts[0] = counts.keypairs;
  s_.counts[1] = counts.trustpoints;
}

void Walker::label_entry(const LabelTableInfo &t, const Entry &e) {
  const std::string name = t.name;
  vz::LabelKeyFields key{};
  if (!vz::decode_label_key(e.key.data(), e.key.size(), &key)) {
    return unknown(e, "of the " + name + " kind");
  }
  if (key.subkind == vz::kSubkindRecord && zeros(e.key, vz::kKeyLabelOff)) {
    const std::string where = name + " at index " + std::to_string(key.index);
    if (key.index == 0 || key.index > t.max_entries) {
      s_.findings.push_back(finding::index_range(where, t.max_entries));
      return;
    }
    LabelRecord r;
    r.index = key.index;
    if (e.value.size() != t.value_size) value_size("the " + where, e.value.size(), t.value_size);
    const Field label = field_at(e.value, kRecordLabelOff, CERT_EN_LABEL_SIZE);
    r.terminated = label.terminated;
    r.label = label.text;
    if (!r.terminated) s_.findings.push_back(finding::unterminated_label(where));
    table_of(s_, t).records.push_back(r);
    return;
  }
  if (key.subkind == vz::kSubkindLabelMap && key.index == 0) {
    // A label that fills the key's 65 bytes has no terminator: the entry is
    // malformed, and the repair deletes it by its stored key.
    LabelMapEntry m;
    m.key = e.key;
    const Field label = field_at(e.key, vz::kKeyLabelOff, vz::kKeyLabelSize);
    m.label = label.text;
    m.well_formed = label.terminated && label.zero_filled && e.value.size() == vz::kWordValueSize;
    if (e.value.size() >= vz::kWordValueSize) m.index = vz::load_be32(e.value.data(), 0);
    if (!m.well_formed) s_.findings.push_back(finding::map_malformed(t.name, label.text));
    table_of(s_, t).maps.push_back(m);
    return;
  }
  unknown(e, "of the " + name + " kind with subkind " + std::to_string(key.subkind));
}

void Walker::op_param(const Entry &e) {
  vz::LabelKeyFields key{};
  if (!vz::decode_label_key(e.key.data(), e.key.size(), &key) ||
      key.subkind != vz::kSubkindLabelMap || key.index != 0) {
    return unknown(e, "of the op-params kind");
  }
  const Field key_label = field_at(e.key, vz::kKeyLabelOff, vz::kKeyLabelSize);
  const std::string what = "the op-params block " + shown(key_label.text);
  if (!key_label.terminated || !key_label.zero_filled) {
    s_.findings.push_back(finding::unterminated(what, "a key label"));
    return;
  }
  if (e.value.size() != sizeof(cert_en_common_op_param_t)) {
    value_size(what, e.value.size(), sizeof(cert_en_common_op_param_t));
  }
  const Field label = field_at(e.value, 0, CERT_EN_LABEL_SIZE);
  if (!label.terminated) {
    s_.findings.push_back(finding::unterminated(what, "a label"));
  } else if (label.text != key_label.text) {
    s_.findings.push_back(finding::name_mismatch(what, label.text));
  }
  s_.op_param_labels.push_back(key_label.text);
}

// A filter map or issuer map: a 68-byte key naming the record, whose value
// holds the same name at name_off.
void Walker::named(const char *what_kind, size_t value_size_want, size_t name_off, const Entry &e) {
  const std::string kind = what_kind;
  if (e.key.size() != vz::kNameKeySize) return unknown(e, "of the " + kind + " kind");
  const Field key_name = field_at(e.key, vz::kNameKeyNameOff, vz::kKeyNameSize);
  const std::string what = "the " + kind + " " + shown(key_name.text);
  if (!key_name.terminated || !key_name.zero_filled) {
    s_.findings.push_back(finding::unterminated(what, "a key name"));
    return;
  }
  if (e.value.size() != value_size_want) value_size(what, e.value.size(), value_size_want);
  const Field name = field_at(e.value, name_off, CERT_EN_NAME_SIZE);
  if (!name.terminated) {
    s_.findings.push_back(finding::unterminated(what, "a name"));
  } else if (name.text != key_name.text) {
    s_.findings.push_back(finding::name_mismatch(what, name.text));
  }
  if (vz::key_kind(e.key.data()) == vz::kKindIssuer) {
    for (size_t off :
         {offsetof(cert_en_ssh_auth_conf_t, map1), offsetof(cert_en_ssh_auth_conf_t, map2)}) {
      if (off < e.value.size() && !field_at(e.value, off, CERT_EN_NAME_SIZE).terminated) {
        s_.findings.push_back(finding::unterminated(what, "a filter-map name"));
      }
    }
  }
}

// A remote record: its value starts with remote_id in network order, which
// must be its key's id.
void Walker::remote(const Entry &e) {
  if (e.key.size() != vz::kIdKeySize) return unknown(e, "of the remote kind");
  const uint32_t id = vz::id_key_id(e.key.data());
  const std::string what = "the remote record " + std::to_string(id);
  if (e.value.size() != sizeof(cert_en_remote_conf_t)) {
    value_size(what, e.value.size(), sizeof(cert_en_remote_conf_t));
  }
  static_assert(offsetof(cert_en_remote_conf_t, remote_id) == 0);
  if (e.value.size() >= 4) {
    const uint32_t held = vz::load_be32(e.value.data(), 0);
    if (held != id) s_.findings.push_back(finding::remote_id_mismatch(what, held));
  }
}

void Walker::fixed(const std::string &what, size_t key_size, size_t value_size_want,
                   const Entry &e) {
  if (e.key.size() != key_size) return unknown(e, "of the kind of " + what);
  if (e.value.size() != value_size_want) value_size(what, e.value.size(), value_size_want);
}

// The walk over every key of an open handle, in key order.
uint32_t walk(pss2_hdl_t db, Walker &w, Scan &s) {
  std::vector<uint8_t> previous;
  bool first_key = true;
  return walk_entries(db, [&](std::vector<uint8_t> key, std::vector<uint8_t> value) {
    if (!first_key && !(previous < key)) {
      s.findings.push_back(finding::key_order());
      return false;
    }
    first_key = false;
    Entry e;
    e.key = std::move(key);
    e.value = std::move(value);
    w.take(e);
    previous = e.key;
    return true;
  });
}

// The keys beside the entries, which no walk of the entries shows.
uint32_t find_foreign_keys(const std::string &uri, Scan &s) {
  return plat_store_foreign_keys(
      uri.c_str(),
      [](const void *key, uint32_t len, void *scan) {
        static_cast<Scan *>(scan)->findings.push_back(
            finding::foreign_key(std::string(static_cast<const char *>(key), len)));
      },
      &s);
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
  if (s.status == 0) s.status = find_foreign_keys(uri, s);
  return s;
}

}  // namespace vztools
