// record_catalogue.h: every kind of record the system carries, described
// once: its request kind and message opcode, its store key, its C record
// type and size, the names each way in gives it (the operator tool's table,
// list columns, set options and JSON keys, the change record, the MIB), and
// each field with its offset, size, form, key role and byte order.
//
// What a table is used to be restated in the request client, the daemon's
// dispatch, the change record, the operator tool and the SNMP subagent, so
// adding a field touched eight files. They derive from these rows instead.
// The rows are built from offsetof and sizeof of the exported record types,
// and a compile-time check below proves that each row's fields tile its
// record exactly, so the catalogue cannot drift from vererarevoziz.h.
//
// Byte order: every 32-bit word (Form::kWord, kSignedWord) travels in
// network order in request and answer frames, and the request conversion
// (cert_en_conf_cmi_byteorder_convert) turns exactly these words, except
// for kind 8, whose header words are turned and whose one payload integer
// its header selects (cmi/byteorder.cc). Field::answer says in which order
// the configuration operation leaves a word when it returns: a few leave
// network order, and the daemon and `vzcfg --db` turn only what is in host
// order. The global record's words are stored big-endian and never travel.
#ifndef VZ_FORMAT_RECORD_CATALOGUE_H_
#define VZ_FORMAT_RECORD_CATALOGUE_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "format/store_format.h"
#include "vererarevoziz.h"

namespace vz::catalogue {

enum class Form : uint8_t {
  kWord,        // a 32-bit unsigned integer
  kSignedWord,  // a 32-bit signed integer
  kLabel,       // text within a 65-byte label field
  kName,        // text within a 64-byte name field
  kBytes,       // a short block shown as its bytes (hex)
  kBlock,       // a block carried unchanged, shown by its used length
  kByte,        // one byte, never turned
};

// The order a configuration operation leaves a word in on return; kNone
// for a field that is no word or that no operation answers in place.
enum class Order : uint8_t { kNone, kHost, kNet };

// How the store keys a record (format/store_keys.h).
enum class KeyLayout : uint8_t {
  kNone,      // not stored
  kLabel,     // 77-byte key: record by index, label map by label
  kLabelMap,  // 77-byte label map key, the value the whole record
  kName,      // 68-byte key: kind, name
  kNumber,    // 8-byte key: kind, a 32-bit number (remote_id, enable item)
  kKindOnly,  // 4-byte key: the kind alone
};

// Positions (1-based; 0: the field is absent there) order a field within
// each path, since the paths list fields in different orders.
struct Field {
  const char *c_name;  // as vererarevoziz.h spells it ("tp_params[2]")
  uint32_t off;
  uint32_t size;
  Form form;
  bool key = false;  // part of the record's key in the change record
  Order answer = Order::kNone;
  // vzcfg JSON key and list column (text fields may appear as json + "_hex").
  const char *json = nullptr;
  uint8_t json_at = 0;
  int8_t json_slot = -1;  // n >= 0: element n of the JSON array named json
  uint8_t column_at = 0;  // position among vzcfg's list columns
  // vzcfg set option, its argument's name and its help.
  const char *option = nullptr;
  uint8_t option_at = 0;
  const char *option_arg = nullptr;
  const char *option_help = nullptr;
  // Change record (tools/common/change_record.cc).
  const char *change = nullptr;
  uint8_t change_at = 0;
  // MIB column of the table's entry.
  const char *mib = nullptr;
  uint8_t mib_column = 0;
};

struct Record {
  const char *what;       // what the record is, for people
  uint32_t request_kind;  // CERT_EN_CMI_*, 0: no request carries it
  uint32_t opcode;        // CERT_EN_MSG_*, 0: none
  uint32_t store_kind;    // KeyKind of store_format.h, 0: not stored
  KeyLayout key;
  const char *c_type;
  uint32_t size;           // bytes; 0 for kind 8, whose length is in its header
  const char *table;       // vzcfg's table and the change record's "table"
  const char *key_arg;     // vzcfg's key argument
  const char *section;     // its section of vzcfg's export document
  uint8_t table_id;        // VzrTableId and the subagent's change table, 0: none
  const char *mib_object;  // the MIB table, or the scalar that shows it
  uint8_t mib_arc;         // a table's arc under vzrObjects, a scalar's under vzrScalars
  bool mib_scalar;
  std::span<const Field> fields;
};

namespace rows {

#define VZ_OFF(T, f) static_cast<uint32_t>(offsetof(T, f))
#define VZ_SZ(T, f) static_cast<uint32_t>(sizeof(T::f))

using Tp = cert_en_trustpoint_conf_t;
constexpr uint32_t kTpParam = VZ_OFF(Tp, tp_params);
constexpr uint32_t kW = 4;  // a 32-bit word
inline constexpr Field kTrustpoint[] = {
    {"index", VZ_OFF(Tp, index), kW, Form::kWord, true, Order::kHost, "index", 1, -1, 1, "--index",
     1, "N", "the entry's index (0: by label)", "index", 2, "vzrTrustpointIndex", 2},
    {"label", VZ_OFF(Tp, label), VZ_SZ(Tp, label), Form::kLabel, true, Order::kNone, "label", 2, -1,
     2, nullptr, 0, nullptr, nullptr, "label", 1, "vzrTrustpointLabel", 1},
    {"tp_data", VZ_OFF(Tp, tp_data), VZ_SZ(Tp, tp_data), Form::kBlock, false, Order::kNone,
     "data_hex", 5, -1, 0, "--data-hex", 8, "HEX",
     "the data block (up to 1092 bytes; the rest is zero)", "data", 3, "vzrTrustpointDataLength",
     10},
    {"tp_params[0]", kTpParam, kW, Form::kWord, false, Order::kHost, "params", 3, 0, 3, "--param1",
     2, "N", "parameter word 1", "params[0]", 4, "vzrTrustpointParam1", 3},
    {"tp_params[1]", kTpParam + 4, kW, Form::kWord, false, Order::kHost, "params", 3, 1, 3,
     "--param2", 3, "N", "parameter word 2", "params[1]", 5, "vzrTrustpointParam2", 4},
    {"tp_params[2]", kTpParam + 8, kW, Form::kWord, false, Order::kHost, "params", 3, 2, 3,
     "--param3", 4, "N", "parameter word 3", "params[2]", 6, "vzrTrustpointParam3", 5},
    {"tp_params[3]", kTpParam + 12, kW, Form::kWord, false, Order::kHost, "params", 3, 3, 3,
     "--param4", 5, "N", "parameter word 4", "params[3]", 7, "vzrTrustpointParam4", 6},
    {"tp_params[4]", kTpParam + 16, kW, Form::kWord, false, Order::kHost, "params", 3, 4, 3,
     "--param5", 6, "N", "parameter word 5", "params[4]", 8, "vzrTrustpointParam5", 7},
    {"tp_param6", VZ_OFF(Tp, tp_param6), kW, Form::kWord, false, Order::kHost, "param6", 4, -1, 4,
     "--param6", 7, "N", "parameter word 6", "param6", 9, "vzrTrustpointParam6", 8},
    {"set_time", VZ_OFF(Tp, set_time), kW, Form::kWord, false, Order::kHost, "set_time", 6, -1, 5,
     nullptr, 0, nullptr, nullptr, "set_time", 10, "vzrTrustpointSetTime", 9},
};

using Kp = cert_en_rsa_keygen_conf_t;
inline constexpr Field kKeyPair[] = {
    {"index", VZ_OFF(Kp, index), kW, Form::kWord, true, Order::kHost, "index", 1, -1, 1, "--index",
     1, "N", "the entry's index (0: by label)", "index", 2, "vzrKeyPairIndex", 2},
    {"label", VZ_OFF(Kp, label), VZ_SZ(Kp, label), Form::kLabel, true, Order::kNone, "label", 2, -1,
     2, nullptr, 0, nullptr, nullptr, "label", 1, "vzrKeyPairLabel", 1},
    {"key_param", VZ_OFF(Kp, key_param), kW, Form::kWord, false, Order::kHost, "key_param", 3, -1,
     3, "--key-param", 2, "N", "the key parameter word", "key_param", 3, "vzrKeyPairKeyParam", 3},
    {"key_opts", VZ_OFF(Kp, key_opts), VZ_SZ(Kp, key_opts), Form::kBytes, false, Order::kNone,
     "key_opts_hex", 4, -1, 4, "--key-opts", 3, "HEX", "the two option bytes, e.g. 0102",
     "key_opts", 4, "vzrKeyPairKeyOptions", 4},
    {"set_time", VZ_OFF(Kp, set_time), kW, Form::kWord, false, Order::kHost, "set_time", 5, -1, 5,
     nullptr, 0, nullptr, nullptr, "set_time", 5, "vzrKeyPairSetTime", 5},
};

using Kr = cert_en_rsa_keygen_req_t;
constexpr uint32_t kKeygenPair = VZ_OFF(Kr, keypair);
// The key-generation request embeds a key pair after its option byte; no
// tool shows it, so its fields carry no names.
inline constexpr Field kKeygenReq[] = {
    {"keygen_opt", VZ_OFF(Kr, keygen_opt), VZ_SZ(Kr, keygen_opt), Form::kByte},
    {"keypair.index", kKeygenPair + VZ_OFF(Kp, index), kW, Form::kWord},
    {"keypair.label", kKeygenPair + VZ_OFF(Kp, label), VZ_SZ(Kp, label), Form::kLabel},
    {"keypair.key_param", kKeygenPair + VZ_OFF(Kp, key_param), kW, Form::kWord},
    {"keypair.key_opts", kKeygenPair + VZ_OFF(Kp, key_opts), VZ_SZ(Kp, key_opts), Form::kBytes},
    {"keypair.set_time", kKeygenPair + VZ_OFF(Kp, set_time), kW, Form::kWord},
};

using Fm = cert_en_filter_map_conf_t;
inline constexpr Field kFilterMap[] = {
    {"map_name", VZ_OFF(Fm, map_name), VZ_SZ(Fm, map_name), Form::kName, true, Order::kNone, "name",
     1, -1, 1, nullptr, 0, nullptr, nullptr, "name", 1, "vzrFilterMapName", 1},
    {"subject_name", VZ_OFF(Fm, subject_name), VZ_SZ(Fm, subject_name), Form::kName, false,
     Order::kNone, "subject", 2, -1, 2, "--subject", 1, "TEXT",
     "subject name (at most 63 characters)", "subject", 2, "vzrFilterMapSubjectName", 2},
    {"altname_email", VZ_OFF(Fm, altname_email), VZ_SZ(Fm, altname_email), Form::kName, false,
     Order::kNone, "email", 3, -1, 3, "--email", 2, "TEXT", "alternative name: e-mail (at most 63)",
     "email", 3, "vzrFilterMapAltNameEmail", 3},
    {"altname_upn", VZ_OFF(Fm, altname_upn), VZ_SZ(Fm, altname_upn), Form::kName, false,
     Order::kNone, "upn", 4, -1, 4, "--upn", 3, "TEXT", "alternative name: UPN (at most 63)", "upn",
     4, "vzrFilterMapAltNameUpn", 4},
    {"set_time", VZ_OFF(Fm, set_time), kW, Form::kWord, false, Order::kHost, "set_time", 5, -1, 5,
     nullptr, 0, nullptr, nullptr, "set_time", 5, "vzrFilterMapSetTime", 5},
};

using Im = cert_en_ssh_auth_conf_t;
inline constexpr Field kIssuerMap[] = {
    {"iss_param", VZ_OFF(Im, iss_param), kW, Form::kWord, false, Order::kNet, "param", 4, -1, 4,
     "--param", 3, "N", "the issuer parameter word", "param", 4, "vzrIssuerMapParam", 2},
    {"issuer_name", VZ_OFF(Im, issuer_name), VZ_SZ(Im, issuer_name), Form::kName, true,
     Order::kNone, "issuer", 1, -1, 1, nullptr, 0, nullptr, nullptr, "issuer", 1,
     "vzrIssuerMapIssuerName", 1},
    {"map1", VZ_OFF(Im, map1), VZ_SZ(Im, map1), Form::kName, false, Order::kNone, "map1", 2, -1, 2,
     "--map1", 1, "NAME", "first filter map (at most 63 characters)", "map1", 2, "vzrIssuerMapMap1",
     3},
    {"map2", VZ_OFF(Im, map2), VZ_SZ(Im, map2), Form::kName, false, Order::kNone, "map2", 3, -1, 3,
     "--map2", 2, "NAME", "second filter map (at most 63)", "map2", 3, "vzrIssuerMapMap2", 4},
    {"set_time", VZ_OFF(Im, set_time), kW, Form::kWord, false, Order::kHost, "set_time", 5, -1, 5,
     nullptr, 0, nullptr, nullptr, "set_time", 5, "vzrIssuerMapSetTime", 5},
};

using Rm = cert_en_remote_conf_t;
inline constexpr Field kRemote[] = {
    {"remote_id", VZ_OFF(Rm, remote_id), kW, Form::kWord, true, Order::kNet, "id", 1, -1, 1,
     nullptr, 0, nullptr, nullptr, "id", 1, "vzrRemoteStoreId", 1},
    {"crl_timer", VZ_OFF(Rm, crl_timer), kW, Form::kSignedWord, false, Order::kNet, "crl_timer", 2,
     -1, 2, "--crl-timer", 1, "HOURS", "CRL timer in hours", "crl_timer", 2,
     "vzrRemoteStoreCrlTimer", 2},
    {"remote_info", VZ_OFF(Rm, remote_info), VZ_SZ(Rm, remote_info), Form::kBytes, false,
     Order::kNone, "info_hex", 3, -1, 3, "--info-hex", 2, "HEX",
     "further settings (up to 64 bytes; the rest is zero)", "info", 3, "vzrRemoteStoreInfo", 3},
    {"set_time", VZ_OFF(Rm, set_time), kW, Form::kWord, false, Order::kHost, "set_time", 4, -1, 4,
     nullptr, 0, nullptr, nullptr, "set_time", 4, "vzrRemoteStoreSetTime", 4},
};

using Op = cert_en_common_op_param_t;
inline constexpr Field kOpParams[] = {
    {"label", VZ_OFF(Op, label), VZ_SZ(Op, label), Form::kLabel, true, Order::kNone, "label", 1, -1,
     1, nullptr, 0, nullptr, nullptr, "label", 1, "vzrOpParamsLabel", 1},
    {"param_data1", VZ_OFF(Op, param_data1), VZ_SZ(Op, param_data1), Form::kBlock, false,
     Order::kNone, "data1_hex", 4, -1, 0, "--data1-hex", 3, "HEX",
     "first data block (up to 643 bytes)", "data1", 2},
    {"op_param1", VZ_OFF(Op, op_param1), kW, Form::kWord, false, Order::kHost, "param1", 2, -1, 2,
     "--param1", 1, "N", "parameter word 1", "param1", 3, "vzrOpParamsParam1", 2},
    {"op_param2", VZ_OFF(Op, op_param2), kW, Form::kWord, false, Order::kHost, "param2", 3, -1, 3,
     "--param2", 2, "N", "parameter word 2", "param2", 4, "vzrOpParamsParam2", 3},
    {"param_data2", VZ_OFF(Op, param_data2), VZ_SZ(Op, param_data2), Form::kBlock, false,
     Order::kNone, "data2_hex", 5, -1, 0, "--data2-hex", 4, "HEX",
     "second data block (up to 513 bytes)", "data2", 5},
};

using En = cert_en_enable_info_req_t;
inline constexpr Field kEnableInfo[] = {
    {"item", VZ_OFF(En, item), kW, Form::kWord, true, Order::kHost, "item", 1, -1, 0, nullptr, 0,
     nullptr, nullptr, "item", 1},
    {"value", VZ_OFF(En, value), kW, Form::kWord, false, Order::kHost, "value", 2, -1, 0, nullptr,
     0, nullptr, nullptr, "value", 2},
};

inline constexpr Field kStoreType[] = {
    {"value", 0, kW, Form::kWord, false, Order::kNet, "store_type", 1, -1, 0, nullptr, 0, nullptr,
     nullptr, "value", 1},
};

using Er = cert_en_enroll_req_t;
inline constexpr Field kEnrollReq[] = {
    {"enroll_data", VZ_OFF(Er, enroll_data), VZ_SZ(Er, enroll_data), Form::kBlock},
    {"enroll_param", VZ_OFF(Er, enroll_param), kW, Form::kWord},
};

// Kind 8: the header only; the payload follows it, and the one payload
// integer its op_type selects is cmi/byteorder.cc's rule.
using Co = cert_en_common_op_req_t;
inline constexpr Field kCommonOpHeader[] = {
    {"hdr_word0", VZ_OFF(Co, hdr_word0), kW, Form::kWord},
    {"op_type", VZ_OFF(Co, op_type), kW, Form::kWord},
    {"hdr_word2", VZ_OFF(Co, hdr_word2), kW, Form::kWord},
    {"hdr_word3", VZ_OFF(Co, hdr_word3), kW, Form::kWord},
    {"req_len", VZ_OFF(Co, req_len), kW, Form::kWord},
};

// The global record: two big-endian words in the store, never sent.
inline constexpr Field kGlobal[] = {
    {"num_rsakey", static_cast<uint32_t>(kNumRsaKeyOff), kW, Form::kWord},
    {"num_trustpoint", static_cast<uint32_t>(kNumTrustpointOff), kW, Form::kWord},
};

#undef VZ_OFF
#undef VZ_SZ

}  // namespace rows

inline constexpr Record kRecords[] = {
    {"enable item", CERT_EN_CMI_ENABLE_INFO, CERT_EN_MSG_ENABLE_INFO, kKindEnable,
     KeyLayout::kNumber, "cert_en_enable_info_req_t", sizeof(cert_en_enable_info_req_t), "debug",
     "ITEM", "debug", 8, "vzrDaemonDebug", 2, true, rows::kEnableInfo},
    {"key pair", CERT_EN_CMI_RSA_KEYGEN_CONFIG, CERT_EN_MSG_RSA_KEYGEN_CONFIG, kKindRsaKey,
     KeyLayout::kLabel, "cert_en_rsa_keygen_conf_t", sizeof(cert_en_rsa_keygen_conf_t), "keypair",
     "LABEL", "keypairs", 2, "vzrKeyPairTable", 3, false, rows::kKeyPair},
    {"key-generation request", CERT_EN_CMI_RSA_KEYGEN_REQ, CERT_EN_MSG_RSA_KEYGEN_REQ, 0,
     KeyLayout::kNone, "cert_en_rsa_keygen_req_t", sizeof(cert_en_rsa_keygen_req_t), nullptr,
     nullptr, nullptr, 0, nullptr, 0, false, rows::kKeygenReq},
    {"trustpoint", CERT_EN_CMI_TRUSTPOINT_CONFIG, CERT_EN_MSG_TRUSTPOINT_CONFIG, kKindTrustpoint,
     KeyLayout::kLabel, "cert_en_trustpoint_conf_t", sizeof(cert_en_trustpoint_conf_t),
     "trustpoint", "LABEL", "trustpoints", 1, "vzrTrustpointTable", 2, false, rows::kTrustpoint},
    {"enrollment request", CERT_EN_CMI_ENROLL_REQ, CERT_EN_MSG_ENROLL_REQ, 0, KeyLayout::kNone,
     "cert_en_enroll_req_t", sizeof(cert_en_enroll_req_t), nullptr, nullptr, nullptr, 0, nullptr, 0,
     false, rows::kEnrollReq},
    {"common operation request", CERT_EN_CMI_COMMON_OP_REQ, CERT_EN_MSG_COMMON_OP_REQ, 0,
     KeyLayout::kNone, "cert_en_common_op_req_t", 0, nullptr, nullptr, nullptr, 0, nullptr, 0,
     false, rows::kCommonOpHeader},
    {"operation parameters", CERT_EN_CMI_COMMON_OP_PARAM_CONFIG, CERT_EN_MSG_COMMON_OP_PARAM_CONFIG,
     kKindOpParam, KeyLayout::kLabelMap, "cert_en_common_op_param_t",
     sizeof(cert_en_common_op_param_t), "op-params", "LABEL", "op_params", 6, "vzrOpParamsTable", 8,
     false, rows::kOpParams},
    {"remote store settings", CERT_EN_CMI_REMOTE_CONFIG, CERT_EN_MSG_REMOTE_CONFIG, kKindRemote,
     KeyLayout::kNumber, "cert_en_remote_conf_t", sizeof(cert_en_remote_conf_t), "remote", "ID",
     "remotes", 5, "vzrRemoteStoreTable", 7, false, rows::kRemote},
    {"certificate-store type", CERT_EN_CMI_CONFIG, CERT_EN_MSG_CONFIG, kKindCertstore,
     KeyLayout::kKindOnly, "uint32_t", sizeof(uint32_t), "store-type", nullptr, "store_type", 7,
     "vzrCertStoreType", 1, true, rows::kStoreType},
    {"filter map", CERT_EN_CMI_FILTER_MAP_CONFIG, CERT_EN_MSG_FILTER_MAP_CONFIG, kKindFilterMap,
     KeyLayout::kName, "cert_en_filter_map_conf_t", sizeof(cert_en_filter_map_conf_t), "filter-map",
     "NAME", "filter_maps", 3, "vzrFilterMapTable", 4, false, rows::kFilterMap},
    {"issuer map", CERT_EN_CMI_SSH_AUTH_CONFIG, CERT_EN_MSG_SSH_AUTH_CONFIG, kKindIssuer,
     KeyLayout::kName, "cert_en_ssh_auth_conf_t", sizeof(cert_en_ssh_auth_conf_t), "issuer-map",
     "ISSUER", "issuer_maps", 4, "vzrIssuerMapTable", 5, false, rows::kIssuerMap},
    {"global counts", 0, 0, kKindGlobal, KeyLayout::kLabel, "uint32_t[2]", kGlobalValueSize,
     "counts", nullptr, nullptr, 0, nullptr, 0, false, rows::kGlobal},
};

// ---- Look-ups ---------------------------------------------------------------

constexpr const Record *by_request_kind(uint32_t kind) {
  for (const Record &r : kRecords) {
    if (kind != 0 && r.request_kind == kind) return &r;
  }
  return nullptr;
}

constexpr const Record *by_opcode(uint32_t opcode) {
  for (const Record &r : kRecords) {
    if (opcode != 0 && r.opcode == opcode) return &r;
  }
  return nullptr;
}

// The record size of request kind kind, 0 when it has no row. For compile-
// time checks: it compares no pointer, which GCC's sanitizer builds do not
// take as a constant expression.
constexpr uint32_t size_of_kind(uint32_t kind) {
  for (const Record &r : kRecords) {
    if (kind != 0 && r.request_kind == kind) return r.size;
  }
  return 0;
}

// By vzcfg's table name ("trustpoint", "debug", ...).
constexpr const Record *by_table(std::string_view table) {
  for (const Record &r : kRecords) {
    if (r.table != nullptr && table == r.table) return &r;
  }
  return nullptr;
}

constexpr bool is_word(const Field &f) {
  return f.form == Form::kWord || f.form == Form::kSignedWord;
}

// The word a configuration operation leaves in network order on return.
constexpr bool answered_in_net_order(const Field &f) { return f.answer == Order::kNet; }

// ---- Checks against the record types ----------------------------------------

namespace check {

constexpr bool field_sizes_fit_forms(const Field &f) {
  switch (f.form) {
    case Form::kWord:
    case Form::kSignedWord:
      return f.size == 4;
    case Form::kLabel:
      return f.size == CERT_EN_LABEL_SIZE;
    case Form::kName:
      return f.size == CERT_EN_NAME_SIZE;
    case Form::kByte:
      return f.size == 1;
    default:
      return f.size > 0;
  }
}

// Fields in offset order, each starting where the one before ends, and
// the last ending at the record's end (kind 8: its header's): a field
// missing, overlapping or misplaced breaks the build.
constexpr bool fields_tile(const Record &r) {
  uint32_t at = 0;
  for (const Field &f : r.fields) {
    if (f.off != at || !field_sizes_fit_forms(f)) return false;
    at += f.size;
  }
  return at == (r.size != 0 ? r.size : CERT_EN_COMMON_OP_HDR_SIZE);
}

constexpr bool all_rows_tile() {
  for (const Record &r : kRecords) {
    if (!fields_tile(r)) return false;
  }
  return true;
}

}  // namespace check

static_assert(check::all_rows_tile(), "a catalogue row does not tile its record type");

}  // namespace vz::catalogue

#endif  // VZ_FORMAT_RECORD_CATALOGUE_H_
