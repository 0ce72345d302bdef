// tables.h: the six record tables as traits, and the walks over them.
//
// Records are packed: fields are read and written by value, never through
// a pointer or reference, which could be misaligned.
//
// Each traits struct gives a table's record, its key (a label, a name or a
// number), its statuses, the columns of its list and the options of its
// set. The commands (table_commands.cc) and export/import (transfer.cc) are written
// once over these.
#ifndef VZCFG_TABLES_H_
#define VZCFG_TABLES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "backend.h"
#include "cli.h"
#include "format/store_format.h"
#include "records.h"
#include "vererarevoziz.h"

namespace vzcfg {

// No table holds this many entries; a walk that gets this far is refused
// instead of running forever.
constexpr size_t kWalkLimit = 100000;

// What the two label-keyed tables share: the key is the label, and every
// entry has an index.
template <class R>
struct LabelKeyed {
  using Rec = R;
  static void set_key(Rec *r, const std::string &key) {
    check_text(key, kLabelMax, "label", false);
    set_field_text(r->label, sizeof r->label, key);
  }
  static std::string key(const Rec &r) { return field_text(r.label, sizeof r.label); }
  // A new label becomes part of file names in the certificate store.
  // The same rule on every way in: set, paths and import.
  static void check_new_key(const std::string &key, const std::string &what = "label") {
    check_file_label(key, what);
  }
  static uint32_t get_index(const Rec &r) { return r.index; }
  static void set_index(Rec *r, uint32_t index) { r->index = index; }
};

struct TrustpointTraits : LabelKeyed<cert_en_trustpoint_conf_t> {
  static constexpr const char *kTable = "trustpoint";
  static constexpr uint32_t kWireKind = CERT_EN_CMI_TRUSTPOINT_CONFIG;
  static constexpr const char *kKeyArg = "LABEL";
  static constexpr uint32_t kMaxIndex = vz::kMaxTrustpoints;
  static constexpr int32_t kNotFound = static_cast<int32_t>(CERT_EN_TRUSTPOINT_NOT_FOUND);
  static constexpr int32_t kEnd = static_cast<int32_t>(CERT_EN_TRUSTPOINT_NO_MORE);
  static constexpr bool kHasList = true;
  static constexpr bool kStartIsKey = false;
  static int32_t call(Backend &b, int op, Rec *r) { return b.trustpoint(op, r); }
  static std::vector<const char *> columns() {
    return {"index", "label", "params", "param6", "set_time"};
  }
  static std::vector<OptionSpec> set_options();
  static void apply(Rec *r, const Invocation &inv);
};

struct KeypairTraits : LabelKeyed<cert_en_rsa_keygen_conf_t> {
  static constexpr const char *kTable = "keypair";
  static constexpr uint32_t kWireKind = CERT_EN_CMI_RSA_KEYGEN_CONFIG;
  static constexpr const char *kKeyArg = "LABEL";
  static constexpr uint32_t kMaxIndex = vz::kMaxKeyPairs;
  static constexpr int32_t kNotFound = static_cast<int32_t>(CERT_EN_RSA_KEYGEN_NOT_FOUND);
  static constexpr int32_t kEnd = static_cast<int32_t>(CERT_EN_RSA_KEYGEN_NO_MORE);
  static constexpr bool kHasList = true;
  static constexpr bool kStartIsKey = false;
  static int32_t call(Backend &b, int op, Rec *r) { return b.keypair(op, r); }
  static std::vector<const char *> columns() {
    return {"index", "label", "key_param", "key_opts_hex", "set_time"};
  }
  static std::vector<OptionSpec> set_options();
  static void apply(Rec *r, const Invocation &inv);
};

struct FilterMapTraits {
  using Rec = cert_en_filter_map_conf_t;
  static constexpr const char *kTable = "filter-map";
  static constexpr uint32_t kWireKind = CERT_EN_CMI_FILTER_MAP_CONFIG;
  static constexpr const char *kKeyArg = "NAME";
  static constexpr uint32_t kMaxIndex = 0;
  static constexpr int32_t kNotFound = static_cast<int32_t>(CERT_EN_PSS_ERR_NOT_FOUND);
  static constexpr int32_t kEnd = static_cast<int32_t>(CERT_EN_NO_MORE_ENTRIES);
  static constexpr bool kHasList = true;
  static constexpr bool kStartIsKey = true;  // a stored empty name is the start key itself
  static int32_t call(Backend &b, int op, Rec *r) { return b.filter_map(op, r); }
  static void set_key(Rec *r, const std::string &key) {
    check_text(key, kNameMax, "map name", false);
    set_field_text(r->map_name, sizeof r->map_name, key);
  }
  static std::string key(const Rec &r) { return field_text(r.map_name, sizeof r.map_name); }
  static uint32_t get_index(const Rec &) { return 0; }
  static void set_index(Rec *, uint32_t) {}
  static std::vector<const char *> columns() {
    return {"name", "subject", "email", "upn", "set_time"};
  }
  static std::vector<OptionSpec> set_options();
  static void apply(Rec *r, const Invocation &inv);
};

struct IssuerMapTraits {
  using Rec = cert_en_ssh_auth_conf_t;
  static constexpr const char *kTable = "issuer-map";
  static constexpr uint32_t kWireKind = CERT_EN_CMI_SSH_AUTH_CONFIG;
  static constexpr const char *kKeyArg = "ISSUER";
  static constexpr uint32_t kMaxIndex = 0;
  static constexpr int32_t kNotFound = static_cast<int32_t>(CERT_EN_PSS_ERR_NOT_FOUND);
  static constexpr int32_t kEnd = static_cast<int32_t>(CERT_EN_NO_MORE_ENTRIES);
  static constexpr bool kHasList = true;
  static constexpr bool kStartIsKey = true;
  static int32_t call(Backend &b, int op, Rec *r) { return b.issuer_map(op, r); }
  static void set_key(Rec *r, const std::string &key) {
    check_text(key, kNameMax, "issuer name", false);
    set_field_text(r->issuer_name, sizeof r->issuer_name, key);
  }
  static std::string key(const Rec &r) { return field_text(r.issuer_name, sizeof r.issuer_name); }
  static uint32_t get_index(const Rec &) { return 0; }
  static void set_index(Rec *, uint32_t) {}
  static std::vector<const char *> columns() {
    return {"issuer", "map1", "map2", "param", "set_time"};
  }
  static std::vector<OptionSpec> set_options();
  static void apply(Rec *r, const Invocation &inv);
};

struct RemoteTraits {
  using Rec = cert_en_remote_conf_t;
  static constexpr const char *kTable = "remote";
  static constexpr uint32_t kWireKind = CERT_EN_CMI_REMOTE_CONFIG;
  static constexpr const char *kKeyArg = "ID";
  static constexpr uint32_t kMaxIndex = 0;
  static constexpr int32_t kNotFound = static_cast<int32_t>(CERT_EN_PSS_ERR_NOT_FOUND);
  static constexpr int32_t kEnd = static_cast<int32_t>(CERT_EN_NO_MORE_ENTRIES);
  static constexpr bool kHasList = true;
  static constexpr bool kStartIsKey = true;  // identifier 0 is the start key itself
  static int32_t call(Backend &b, int op, Rec *r) { return b.remote(op, r); }
  static void set_key(Rec *r, const std::string &key) {
    r->remote_id = parse_u32(key, 0, UINT32_MAX, "remote id");
  }
  static std::string key(const Rec &r) { return std::to_string(r.remote_id); }
  static uint32_t get_index(const Rec &) { return 0; }
  static void set_index(Rec *, uint32_t) {}
  static std::vector<const char *> columns() { return {"id", "crl_timer", "info_hex", "set_time"}; }
  static std::vector<OptionSpec> set_options();
  static void apply(Rec *r, const Invocation &inv);
};

struct OpParamsTraits {
  using Rec = cert_en_common_op_param_t;
  static constexpr const char *kTable = "op-params";
  static constexpr uint32_t kWireKind = CERT_EN_CMI_COMMON_OP_PARAM_CONFIG;
  static constexpr const char *kKeyArg = "LABEL";
  static constexpr uint32_t kMaxIndex = 0;
  static constexpr int32_t kNotFound = static_cast<int32_t>(CERT_EN_PSS_ERR_NOT_FOUND);
  static constexpr int32_t kEnd = 0;
  static constexpr bool kHasList = false;
  static constexpr bool kStartIsKey = false;
  static int32_t call(Backend &b, int op, Rec *r) { return b.op_params(op, r); }
  static void set_key(Rec *r, const std::string &key) {
    check_text(key, kLabelMax, "label", false);
    set_field_text(r->label, sizeof r->label, key);
  }
  static std::string key(const Rec &r) { return field_text(r.label, sizeof r.label); }
  static uint32_t get_index(const Rec &) { return 0; }
  static void set_index(Rec *, uint32_t) {}
  static std::vector<const char *> columns() { return {"label", "param1", "param2"}; }
  static std::vector<OptionSpec> set_options();
  static void apply(Rec *r, const Invocation &inv);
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
