// tables.h: the six record tables as traits, and the walks over them.
//
// What a table's records hold, and how each way in names them, is the
// table's row of the record catalogue: its name, key argument, key and
// index fields, list columns, set options and JSON all come from the row
// (TableOf), and the commands (table_commands.cc), the JSON forms
// (records.cc) and export/import (transfer.cc) are written once over it.
// A traits struct adds only what the catalogue does not say: the record
// type and its backend call, the statuses, the index limit and the key's
// rules.
//
// Records are packed: fields are read and written through their offsets
// (common/catalogue_fields.h), never through a pointer or reference to a
// member, which could be misaligned.
#ifndef VZCFG_TABLES_H_
#define VZCFG_TABLES_H_

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "backend.h"
#include "cli.h"
#include "common/catalogue_fields.h"
#include "common/label_order.h"
#include "common/status_names.h"
#include "format/store_format.h"
#include "records.h"
#include "vererarevoziz.h"

namespace vzcfg {

// No table holds this many entries; a walk that gets this far is refused
// instead of running forever.
constexpr size_t kWalkLimit = 100000;

// A set option as the option table lists it.
inline OptionSpec option_of(const cat::Field &f) { return {f.option, f.option_arg, f.option_help}; }

// What the catalogue row of request kind Kind says of the table whose
// records are R. KeyWhat names the key in messages ("map name").
template <uint32_t Kind, typename R, const char *KeyWhat>
struct TableOf {
  using Rec = R;
  static constexpr const cat::Record &kRow = *cat::by_request_kind(Kind);
  static_assert(sizeof(R) == kRow.size, "the record type is not the catalogue row's");
  static constexpr uint32_t kWireKind = Kind;
  static constexpr const char *kTable = kRow.table;
  static constexpr const char *kKeyArg = kRow.key_arg;
  static constexpr const cat::Field &kKey = *vztools::named_key(kRow);
  static constexpr const cat::Field *kIndex = vztools::index_field(kRow);

  static void set_key(Rec *r, const std::string &key) {
    if (cat::is_word(kKey)) {
      vztools::set_word(r, kKey, parse_u32(key, 0, UINT32_MAX, KeyWhat));
      return;
    }
    check_text(key, kKey.size - 1, KeyWhat, false);
    set_field_text(vztools::text_of(r, kKey), kKey.size, key);
  }
  static std::string key(const Rec &r) {
    if (cat::is_word(kKey)) return std::to_string(vztools::word_of(&r, kKey));
    return field_text(vztools::text_of(&r, kKey), kKey.size);
  }
  // False for a stored label or name that fills its field without a
  // terminator: no request can name it.
  static bool key_terminated(const Rec &r) {
    return cat::is_word(kKey) || std::memchr(vztools::text_of(&r, kKey), 0, kKey.size) != nullptr;
  }
  // The entry as its key names it, for messages: "trustpoint at index 3",
  // "filter-map 'staff'".
  static std::string where(const Rec &r) {
    if (kIndex != nullptr) return std::string(kTable) + " at index " + std::to_string(get_index(r));
    if (cat::is_word(kKey)) return std::string(kTable) + " " + key(r);
    return std::string(kTable) + " '" + key(r) + "'";
  }
  static uint32_t get_index(const Rec &r) {
    return kIndex != nullptr ? vztools::word_of(&r, *kIndex) : 0;
  }
  static void set_index(Rec *r, uint32_t index) {
    if (kIndex != nullptr) vztools::set_word(r, *kIndex, index);
  }

  static std::vector<std::string> columns() {
    std::vector<std::string> out;
    for (const cat::Field *f : vztools::on_path(kRow, &cat::Field::column_at)) {
      if (out.empty() || out.back() != f->json) out.emplace_back(f->json);
    }
    return out;
  }
  static std::vector<OptionSpec> set_options() {
    std::vector<OptionSpec> out;
    for (const cat::Field *f : vztools::on_path(kRow, &cat::Field::option_at)) {
      out.push_back(option_of(*f));
    }
    return out;
  }
};

// What the two label-keyed tables share: the key is the label, and every
// entry has an index.
struct LabelKeyed {
  // A new label becomes part of file names in the certificate store.
  // The same rule on every way in: set, paths and import.
  static void check_new_key(const std::string &key, const std::string &what = "label") {
    check_file_label(key, what);
  }
};

inline constexpr char kLabelWhat[] = "label";
inline constexpr char kMapNameWhat[] = "map name";
inline constexpr char kIssuerNameWhat[] = "issuer name";
inline constexpr char kRemoteIdWhat[] = "remote id";

struct TrustpointTraits
    : TableOf<CERT_EN_CMI_TRUSTPOINT_CONFIG, cert_en_trustpoint_conf_t, kLabelWhat>,
      LabelKeyed {
  static constexpr uint32_t kMaxIndex = vz::kMaxTrustpoints;
  static constexpr int32_t kNotFound = static_cast<int32_t>(CERT_EN_TRUSTPOINT_NOT_FOUND);
  static constexpr int32_t kEnd = static_cast<int32_t>(CERT_EN_TRUSTPOINT_NO_MORE);
  static constexpr bool kHasList = true;
  static constexpr bool kStartIsKey = false;
  static constexpr ImportRules kImport{kMaxIndex, false};
  static int32_t call(Backend &b, int op, Rec *r) { return b.trustpoint(op, r); }
};

struct KeypairTraits
    : TableOf<CERT_EN_CMI_RSA_KEYGEN_CONFIG, cert_en_rsa_keygen_conf_t, kLabelWhat>,
      LabelKeyed {
  static constexpr uint32_t kMaxIndex = vz::kMaxKeyPairs;
  static constexpr int32_t kNotFound = static_cast<int32_t>(CERT_EN_RSA_KEYGEN_NOT_FOUND);
  static constexpr int32_t kEnd = static_cast<int32_t>(CERT_EN_RSA_KEYGEN_NO_MORE);
  static constexpr bool kHasList = true;
  static constexpr bool kStartIsKey = false;
  static constexpr ImportRules kImport{kMaxIndex, true};
  static int32_t call(Backend &b, int op, Rec *r) { return b.keypair(op, r); }
};

// The tables keyed by a name or a number alone.
struct UnindexedTable {
  static constexpr uint32_t kMaxIndex = 0;
  static constexpr int32_t kNotFound = static_cast<int32_t>(CERT_EN_PSS_ERR_NOT_FOUND);
  static constexpr int32_t kEnd = static_cast<int32_t>(CERT_EN_NO_MORE_ENTRIES);
  static constexpr bool kHasList = true;
  static constexpr ImportRules kImport{0, true};
};

struct FilterMapTraits
    : TableOf<CERT_EN_CMI_FILTER_MAP_CONFIG, cert_en_filter_map_conf_t, kMapNameWhat>,
      UnindexedTable {
  static constexpr bool kStartIsKey = true;  // a stored empty name is the start key itself
  static constexpr uint32_t kNameKind = vz::kKindFilterMap;
  static int32_t call(Backend &b, int op, Rec *r) { return b.filter_map(op, r); }
};

struct IssuerMapTraits
    : TableOf<CERT_EN_CMI_SSH_AUTH_CONFIG, cert_en_ssh_auth_conf_t, kIssuerNameWhat>,
      UnindexedTable {
  static constexpr bool kStartIsKey = true;
  static constexpr uint32_t kNameKind = vz::kKindIssuer;
  static int32_t call(Backend &b, int op, Rec *r) { return b.issuer_map(op, r); }
};

struct RemoteTraits : TableOf<CERT_EN_CMI_REMOTE_CONFIG, cert_en_remote_conf_t, kRemoteIdWhat>,
                      UnindexedTable {
  static constexpr bool kStartIsKey = true;  // identifier 0 is the start key itself
  static int32_t call(Backend &b, int op, Rec *r) { return b.remote(op, r); }
};

struct OpParamsTraits
    : TableOf<CERT_EN_CMI_COMMON_OP_PARAM_CONFIG, cert_en_common_op_param_t, kLabelWhat>,
      UnindexedTable {
  static constexpr int32_t kEnd = 0;
  static constexpr bool kHasList = false;
  static constexpr bool kStartIsKey = false;
  static int32_t call(Backend &b, int op, Rec *r) { return b.op_params(op, r); }
};

// An entry a listing left out, and why.
struct Damaged {
  std::string where;   // the entry by its key (Traits::where)
  std::string what;    // what is wrong with it
  uint32_t index = 0;  // its index in an indexed table, else 0
};

// What a listing read: the entries it shows, and those it left out.
template <typename Rec>
struct Listing {
  std::vector<Rec> entries;
  std::vector<Damaged> damaged;
};

// Names each damaged entry on standard error (command: "trustpoint list")
// and, when there was one, ends the command with exit status 2 once its
// output is written.
void finish_listing(const std::string &command, const std::vector<Damaged> &damaged);

namespace table_detail {

// Whether a step moved on: the indexed tables step by index (two entries
// may hold the same label), the others by key.
template <typename T>
bool advanced(const typename T::Rec &from, const typename T::Rec &to) {
  if constexpr (T::kMaxIndex > 0) {
    return T::get_index(to) > T::get_index(from);
  } else {
    return T::key(to) != T::key(from);
  }
}

template <typename T>
Damaged unterminated_key(const typename T::Rec &r) {
  return {T::where(r),
          std::string("its ") + T::kKey.json + " has no terminator within its " +
              std::to_string(T::kKey.size) + " bytes",
          T::get_index(r)};
}

// A name table steps by the name, which no request can hold when it fills
// its field. The least name that a request can hold and whose key follows
// that one's: the field's first size - 1 bytes with the last one below 0xff
// raised by one and what follows it dropped. Every key between the two
// fills its field too. *from becomes a request for that name, and its
// entry, when one is stored under it, is added (a GETNEXT from an existing
// name passes over it). False when no such name exists (a name of 0xff
// bytes): nothing after it can be asked for.
template <typename T>
bool step_past_unterminated(Backend &b, const typename T::Rec &stored, typename T::Rec *from,
                            Listing<typename T::Rec> *listing) {
  std::string after(vztools::text_of(&stored, T::kKey), T::kKey.size - 1);
  while (!after.empty() && static_cast<unsigned char>(after.back()) == 0xff) after.pop_back();
  if (after.empty()) {
    listing->damaged.back().what += "; the entries after it in key order cannot be reached";
    return false;
  }
  after.back() = static_cast<char>(static_cast<unsigned char>(after.back()) + 1);
  *from = typename T::Rec{};
  T::set_key(from, after);
  typename T::Rec found = *from;
  const int32_t status = T::call(b, CERT_EN_GET_REQ, &found);
  if (status != 0 && status != T::kNotFound) fail_status(std::string(T::kTable) + " list", status);
  if (status == 0 && T::key_terminated(found) && T::key(found) == after) {
    listing->entries.push_back(found);
  }
  return true;
}

// A label stored at more than one index shows once in label order: as the
// table answers for the label (what a label-order step fetches). The
// others are left out as damaged.
template <typename T>
void keep_one_per_label(Backend &b, Listing<typename T::Rec> *listing) {
  std::vector<typename T::Rec> kept;
  auto &recs = listing->entries;
  for (size_t first = 0, end = 0; first < recs.size(); first = end) {
    const std::string label = T::key(recs[first]);
    for (end = first + 1; end < recs.size() && T::key(recs[end]) == label;) ++end;
    size_t shown = first;
    if (end - first > 1) {
      typename T::Rec asked{};
      T::set_key(&asked, label);
      if (T::call(b, CERT_EN_GET_REQ, &asked) == 0) {
        for (size_t i = first; i < end; ++i) {
          if (T::get_index(recs[i]) == T::get_index(asked)) shown = i;
        }
      }
    }
    for (size_t i = first; i < end; ++i) {
      if (i == shown) continue;
      listing->damaged.push_back({T::where(recs[i]),
                                  "its label '" + label + "' is stored at index " +
                                      std::to_string(T::get_index(recs[shown])) +
                                      " too, which the walk shows",
                                  T::get_index(recs[i])});
    }
    kept.push_back(recs[shown]);
  }
  recs = std::move(kept);
}

// The entries of a name table that a listing through the table's answers
// cannot show: a key whose record names another key (the answers pass
// over it) or whose name has no terminator. Found only where the keys can
// be read (the files).
template <typename T>
void add_hidden_entries(Backend &b, Listing<typename T::Rec> *listing) {
  std::vector<std::string> names;
  int32_t status = 0;
  if (!b.stored_names(T::kNameKind, &names, &status)) return;
  if (status != 0) fail_status(std::string(T::kTable) + " list", status);
  std::set<std::string> shown, said;
  for (const auto &r : listing->entries) shown.insert(T::key(r));
  for (const Damaged &d : listing->damaged) said.insert(d.where);
  for (const std::string &name : names) {
    const std::string where = std::string(T::kTable) + " '" + name + "'";
    if (shown.count(name) != 0 || said.count(where) != 0) continue;
    if (name.size() >= T::kKey.size) {
      listing->damaged.push_back({where, std::string("its key's ") + T::kKey.json +
                                             " has no terminator within its " +
                                             std::to_string(T::kKey.size) + " bytes"});
      continue;
    }
    typename T::Rec r{};
    T::set_key(&r, name);
    status = T::call(b, CERT_EN_GET_REQ, &r);
    listing->damaged.push_back({where, status != 0
                                           ? "it cannot be read by its key: " + status_text(status)
                                           : std::string("its record holds the ") + T::kKey.json +
                                                 " '" + T::key(r) + "', not its key's"});
  }
}

}  // namespace table_detail

// Every entry of a table in key order (GETNEXT from the start). An entry
// whose key field has no terminator is left out as damaged: an indexed
// table steps on from its index, a name table from the least name after
// it (step_past_unterminated).
template <typename T>
Listing<typename T::Rec> collect(Backend &b) {
  Listing<typename T::Rec> out;
  typename T::Rec rec{};
  if constexpr (T::kStartIsKey) {
    typename T::Rec first{};
    int32_t status = T::call(b, CERT_EN_GET_REQ, &first);
    if (status == 0) out.entries.push_back(first);
    if (status != 0 && status != T::kNotFound)
      fail_status(std::string(T::kTable) + " list", status);
  }
  for (size_t n = 0; n < kWalkLimit; ++n) {
    typename T::Rec next = rec;
    int32_t status = T::call(b, CERT_EN_GETNEXT_REQ, &next);
    if (status == T::kEnd) {
      if constexpr (requires { T::kNameKind; }) table_detail::add_hidden_entries<T>(b, &out);
      return out;
    }
    if (status != 0) fail_status(std::string(T::kTable) + " list", status);
    if (n > 0 && !table_detail::advanced<T>(rec, next)) {
      fail_usage(std::string(T::kTable) + " list: the walk does not advance past " + T::key(rec));
    }
    if (T::key_terminated(next)) {
      out.entries.push_back(next);
      rec = next;
      continue;
    }
    out.damaged.push_back(table_detail::unterminated_key<T>(next));
    if constexpr (T::kMaxIndex > 0) {
      rec = typename T::Rec{};  // the index alone: the label cannot be sent
      T::set_index(&rec, T::get_index(next));
    } else if (!table_detail::step_past_unterminated<T>(b, next, &rec, &out)) {
      return out;
    }
  }
  fail_usage(std::string(T::kTable) + " list: more than " + std::to_string(kWalkLimit) +
             " entries");
}

// Every entry of a table in label order, as the SNMP agent's walk of
// label-order steps (operation 175) gives it, read in key order and sorted:
// the steps ask for the label after the empty one, so an entry with the
// empty label is not among them, and a label stored twice shows once.
template <typename T>
Listing<typename T::Rec> collect_label_order(Backend &b) {
  Listing<typename T::Rec> out = collect<T>(b);
  std::erase_if(out.entries, [](const typename T::Rec &r) { return T::key(r).empty(); });
  vztools::sort_in_label_order(&out.entries, [](const typename T::Rec &r) { return T::key(r); });
  if constexpr (T::kMaxIndex > 0) table_detail::keep_one_per_label<T>(b, &out);
  return out;
}

}  // namespace vzcfg

#endif  // VZCFG_TABLES_H_
