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
#include <string>
#include <vector>

#include "backend.h"
#include "cli.h"
#include "common/catalogue_fields.h"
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
  static int32_t call(Backend &b, int op, Rec *r) { return b.filter_map(op, r); }
};

struct IssuerMapTraits
    : TableOf<CERT_EN_CMI_SSH_AUTH_CONFIG, cert_en_ssh_auth_conf_t, kIssuerNameWhat>,
      UnindexedTable {
  static constexpr bool kStartIsKey = true;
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

// Every entry of a table in key order (GETNEXT from the start).
template <typename T>
std::vector<typename T::Rec> collect(Backend &b) {
  std::vector<typename T::Rec> out;
  typename T::Rec rec{};
  if constexpr (T::kStartIsKey) {
    typename T::Rec first{};
    int32_t status = T::call(b, CERT_EN_GET_REQ, &first);
    if (status == 0) out.push_back(first);
    if (status != 0 && status != T::kNotFound)
      fail_status(std::string(T::kTable) + " list", status);
  }
  for (size_t n = 0; n < kWalkLimit; ++n) {
    typename T::Rec next = rec;
    int32_t status = T::call(b, CERT_EN_GETNEXT_REQ, &next);
    if (status == T::kEnd) return out;
    if (status != 0) fail_status(std::string(T::kTable) + " list", status);
    if (n > 0 && T::key(next) == T::key(rec)) {
      fail_usage(std::string(T::kTable) + " list: the walk does not advance past " + T::key(rec));
    }
    out.push_back(next);
    rec = next;
  }
  fail_usage(std::string(T::kTable) + " list: more than " + std::to_string(kWalkLimit) +
             " entries");
}

// Every entry of a table in label order (the SNMP agent's walk).
template <typename T>
std::vector<typename T::Rec> collect_label_order(Backend &b, const char *what) {
  std::vector<typename T::Rec> out;
  typename T::Rec rec{};
  for (size_t n = 0; n < kWalkLimit; ++n) {
    typename T::Rec next = rec;
    // A non-zero index would make the step fetch that index, not the label.
    T::set_index(&next, 0);
    int32_t status = T::call(b, CERT_EN_SNMP_GETNEXT_REQ, &next);
    if (status == T::kEnd) return out;
    if (status != 0) fail_status(what, status);
    if (n > 0 && T::key(next) == T::key(rec)) {
      fail_usage(std::string(what) + ": the walk does not advance past " + T::key(rec));
    }
    out.push_back(next);
    rec = next;
  }
  fail_usage(std::string(what) + ": more than " + std::to_string(kWalkLimit) + " entries");
}

}  // namespace vzcfg

#endif  // VZCFG_TABLES_H_
