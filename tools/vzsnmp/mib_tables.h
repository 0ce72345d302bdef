// mib_tables.h: the tables of VERERAREVOZIZ-MIB as the subagent serves
// them: where each sits, how its rows are fetched from the daemon and what
// each column of a row holds. The four label- and name-keyed tables are
// here; the remote certificate-store and operation-parameter tables, which
// the daemon keys differently, are in store_tables.h.
//
// Each table is a traits struct for the handlers of table_handlers.h:
//   Record        the daemon's record of one row
//   kName, kArc   the table's descriptor and its arc under vzrObjects
//   kTableId      its value of VzrTableId (the age of its reads is kept)
//   kLastColumn   columns 2..kLastColumn are readable (1 is the index)
//   kMaxLabel     the longest index a row can have
//   kEnd          the daemon's end-of-table status for a GETNEXT
//   kIndexType    the index's type: ASN_OCTET_STR (a label), or
//                 ASN_UNSIGNED (a number: the handlers for numbered
//                 tables serve it)
//   label(r)      the row's index text inside the record
//   has_instance(r), add_index(row, r)  whether a row can be named by an
//                 instance, and its index in a copy
//   plain(op, r)  the client operation (GET, GETNEXT in key order)
//   step_after(label, r)  the row of the least label after label
//                 (label order), for GETNEXT without a copy
//   get(label, r) the row of label, for GET without a copy
//   after(p, n)   whether n comes after p in key order, so a key-order walk
//                 that stops advancing ends
//   walk(add)     (optional) every row, when it is not the key-order walk
//                 of plain GETNEXT from the empty record
//   cell(r, col)  the value of one column
// A call is -1 without being sent while the daemon rests (daemon_link.h).
#ifndef VZSNMP_MIB_TABLES_H_
#define VZSNMP_MIB_TABLES_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "common/requests.h"
#include "daemon_link.h"
#include "net_snmp.h"
#include "vererarevoziz.h"

namespace vzsnmp {

// vererarevozizMIB: { experimental 2718 }.
inline constexpr oid kModuleOid[] = {1, 3, 6, 1, 3, 2718};
inline constexpr size_t kModuleOidLen = sizeof kModuleOid / sizeof kModuleOid[0];

// The values of VzrTableId.
enum TableId : int {
  kTrustpointId = 1,
  kKeyPairId = 2,
  kFilterMapId = 3,
  kIssuerMapId = 4,
  kRemoteStoreId = 5,
  kOpParamsId = 6,
};

// The value of one cell: a number of the given type (an Integer32 as its
// two's complement) or an octet string.
struct Cell {
  u_char type = ASN_NULL;
  u_long number = 0;
  u_char bytes[64] = {};
  size_t length = 0;
};

// A number of the given type (ASN_UNSIGNED, ASN_GAUGE, ASN_COUNTER,
// ASN_TIMETICKS).
Cell number_cell(u_char type, uint32_t value);
inline Cell unsigned_cell(uint32_t value) { return number_cell(ASN_UNSIGNED, value); }
Cell integer_cell(int32_t value);
// The bytes of a text field up to its terminator, at most max_len of them.
Cell text_cell(const char *field, size_t field_size, size_t max_len);
Cell bytes_cell(const void *bytes, size_t length);
// A set_time (seconds since 1970, UTC) as an 11-octet DateAndTime.
Cell date_and_time_cell(uint32_t seconds);
// Puts cell into vb as its value.
void set_cell(netsnmp_variable_list *vb, const Cell &cell);

// The length of a label field's text, bounded by the field.
inline size_t label_length(const char *field, size_t field_size) {
  return strnlen(field, field_size);
}

using vztools::ClientOp;
using vztools::kNoPrint;
using vztools::kSvcCtx;

// The outcome of a label-order step.
enum class Step { kRow, kEnd, kFailed };

// What a table's walk hands each row to: false stops the walk, failed.
template <typename R>
using RowSink = std::function<bool(const R &)>;

// Puts label (at most field_size - 1 bytes) into a zeroed record's field.
inline void put_label(char *field, size_t field_size, const std::string &label) {
  std::memcpy(field, label.data(), label.size() < field_size ? label.size() : field_size - 1);
}

// What the traits of every table share: the record, its index field (N
// bytes, at most N - 1 of text), its two client operations and the end-of-
// table status of a GETNEXT.
template <typename R, size_t N, char (R::*Key)[N], ClientOp<R> Plain, ClientOp<R> Ordered,
          uint32_t End>
struct TableTraits {
  using Record = R;
  static constexpr size_t kLabelField = N;
  static constexpr size_t kMaxLabel = N - 1;
  static constexpr int32_t kEnd = static_cast<int32_t>(End);
  static constexpr u_char kIndexType = ASN_OCTET_STR;
  static char *label(R &r) { return r.*Key; }
  static const char *label(const R &r) { return r.*Key; }
  static bool has_instance(const R &r) {
    const size_t n = label_length(r.*Key, N);
    return n > 0 && n <= N - 1;
  }
  static void add_index(netsnmp_tdata_row *row, const R &r) {
    const char *text = r.*Key;
    netsnmp_tdata_row_add_index(row, ASN_OCTET_STR, text, label_length(text, N));
  }
  static int32_t plain(uint32_t op, R *r) {
    return call_daemon([&] { return Plain(kSvcCtx, op, r, kNoPrint, 0, 0); });
  }
  static int32_t ordered(uint32_t op, R *r) {
    return call_daemon([&] { return Ordered(kSvcCtx, op, r, kNoPrint, 0, 0); });
  }
  static Step step_after(const std::string &label, R *r) {
    *r = {};
    put_label(r->*Key, N, label);
    const int32_t rc = ordered(CERT_EN_GETNEXT_REQ, r);
    const Reply reply = daemon_reply(rc);
    if (reply == Reply::kAnswer) return Step::kRow;
    return reply == Reply::kRefused && rc == kEnd ? Step::kEnd : Step::kFailed;
  }
  static Reply get(const std::string &label, R *r) {
    *r = {};
    put_label(r->*Key, N, label);
    return daemon_reply(plain(CERT_EN_GET_REQ, r));
  }
};

// Label-keyed tables walk in key order by index.
template <typename R, ClientOp<R> Plain, ClientOp<R> Ordered, uint32_t End>
struct LabelKeyed : TableTraits<R, CERT_EN_LABEL_SIZE, &R::label, Plain, Ordered, End> {
  static bool after(const R &prev, const R &next) { return next.index > prev.index; }
};

// Name-keyed tables walk in key order by their zero-padded names.
template <typename R, char (R::*Key)[CERT_EN_NAME_SIZE], ClientOp<R> Plain, ClientOp<R> Ordered>
struct NameKeyed : TableTraits<R, CERT_EN_NAME_SIZE, Key, Plain, Ordered, CERT_EN_NO_MORE_ENTRIES> {
  static bool after(const R &prev, const R &next) {
    return std::strncmp(next.*Key, prev.*Key, CERT_EN_NAME_SIZE) > 0;
  }
};

struct TrustpointTable
    : LabelKeyed<cert_en_trustpoint_conf_t, cmi_cert_en_trustpoint_config,
                 cmi_cert_en_trustpoint_config_snmp, CERT_EN_TRUSTPOINT_NO_MORE> {
  static constexpr const char *kName = "vzrTrustpointTable";
  static constexpr oid kArc = 2;
  static constexpr int kTableId = kTrustpointId;
  static constexpr unsigned kLastColumn = 10;
  static Cell cell(const Record &r, unsigned column);
};

struct KeyPairTable : LabelKeyed<cert_en_rsa_keygen_conf_t, cmi_cert_en_rsa_keygen_config,
                                 cmi_cert_en_rsa_keygen_config_snmp, CERT_EN_RSA_KEYGEN_NO_MORE> {
  static constexpr const char *kName = "vzrKeyPairTable";
  static constexpr oid kArc = 3;
  static constexpr int kTableId = kKeyPairId;
  static constexpr unsigned kLastColumn = 5;
  static Cell cell(const Record &r, unsigned column);
};

struct FilterMapTable : NameKeyed<cert_en_filter_map_conf_t, &cert_en_filter_map_conf_t::map_name,
                                  cmi_cert_en_filter_map_config, cmi_cert_en_map_name_config_snmp> {
  static constexpr const char *kName = "vzrFilterMapTable";
  static constexpr oid kArc = 4;
  static constexpr int kTableId = kFilterMapId;
  static constexpr unsigned kLastColumn = 5;
  static Cell cell(const Record &r, unsigned column);
};

struct IssuerMapTable : NameKeyed<cert_en_ssh_auth_conf_t, &cert_en_ssh_auth_conf_t::issuer_name,
                                  cmi_cert_en_ssh_auth_config, cmi_cert_en_iss_name_config_snmp> {
  static constexpr const char *kName = "vzrIssuerMapTable";
  static constexpr oid kArc = 5;
  static constexpr int kTableId = kIssuerMapId;
  static constexpr unsigned kLastColumn = 5;
  static Cell cell(const Record &r, unsigned column);
};

// The rows of T in key order, each handed to add (false: stop, failed):
// true when the walk reached the end of the table, false when the daemon
// did not answer or add failed. A walk that stops advancing is logged and
// ends there.
template <typename T, typename Add>
bool key_order_walk(Add &&add) {
  typename T::Record prev{};
  for (;;) {
    typename T::Record next = prev;
    const int32_t rc = T::plain(CERT_EN_GETNEXT_REQ, &next);
    const Reply reply = daemon_reply(rc);
    if (reply == Reply::kRefused && rc == T::kEnd) return true;
    if (reply != Reply::kAnswer) return false;
    if (!T::after(prev, next)) {
      snmp_log(LOG_ERR, "%s: the daemon's key-order walk did not advance; the copy ends there\n",
               T::kName);
      return true;
    }
    if (!add(static_cast<const typename T::Record &>(next))) return false;
    prev = next;
  }
}

// Every row of T: its own walk where it has one, else the key-order walk.
template <typename T, typename Add>
bool read_rows(Add &&add) {
  if constexpr (requires { T::walk(add); }) {
    return T::walk(add);
  } else {
    return key_order_walk<T>(add);
  }
}

// A scalar's value, read when a manager asks: false for noSuchInstance.
using ScalarRead = bool (*)(Cell *);
// Registers the scalar vzrObjects.group.arc with the master agent.
void register_scalar(const char *name, oid group, oid arc, ScalarRead read);

// The two scalars under vzrScalars: the certificate-store type and the
// daemon's debug switch.
void register_scalars();

}  // namespace vzsnmp

#endif  // VZSNMP_MIB_TABLES_H_
