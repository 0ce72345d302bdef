// mib_tables.h: the tables of VERERAREVOZIZ-MIB as the subagent serves
// them: where each sits, how its rows are fetched from the daemon and what
// each column of a row holds. The four label- and name-keyed tables are
// here; the remote certificate-store and operation-parameter tables, which
// the daemon keys differently, are in store_tables.h.
//
// Each table is a traits struct for the handlers of table_handlers.h. What
// the MIB shows of a table (its descriptor, arc, VzrTableId, columns and
// cells) is its row of the record catalogue (MibTable); a table adds only
// its record type, client operations and end-of-table status:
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
//   cell(r, col)  the value of one column: the catalogue field of that MIB
//                 column, as its form shows it (record_cell)
// A call is -1 without being sent while the daemon rests (daemon_link.h).
#ifndef VZSNMP_MIB_TABLES_H_
#define VZSNMP_MIB_TABLES_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "common/catalogue_fields.h"
#include "common/requests.h"
#include "daemon_link.h"
#include "net_snmp.h"
#include "vererarevoziz.h"

namespace vzsnmp {

// vererarevozizMIB: { experimental 2718 }.
inline constexpr oid kModuleOid[] = {1, 3, 6, 1, 3, 2718};
inline constexpr size_t kModuleOidLen = sizeof kModuleOid / sizeof kModuleOid[0];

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

namespace cat = vz::catalogue;

// The cell of MIB column column of rec, a record of row: a word as an
// Unsigned32 (set_time as a DateAndTime), a signed word as an Integer32,
// a text up to its terminator, key options and other short bytes as they
// are, a carried block as its used length. A null cell for a column row
// does not have.
Cell record_cell(const cat::Record &row, const void *rec, unsigned column);

// What the catalogue row of request kind Kind says of the MIB table whose
// rows are the records R.
template <uint32_t Kind, typename R>
struct MibTable {
  using Record = R;
  static constexpr const cat::Record &kRow = *cat::by_request_kind(Kind);
  static_assert(sizeof(R) == kRow.size, "the record type is not the catalogue row's");
  static constexpr const char *kName = kRow.mib_object;
  static constexpr oid kArc = kRow.mib_arc;
  static constexpr int kTableId = kRow.table_id;
  static constexpr unsigned kLastColumn = vztools::last_position(kRow, &cat::Field::mib_column);
  // The field that indexes the rows.
  static constexpr const cat::Field &kKey = *vztools::named_key(kRow);
  static Cell cell(const R &r, unsigned column) { return record_cell(kRow, &r, column); }
};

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

// What the traits of every text-indexed table share: the record, its
// index field (N bytes, at most N - 1 of text), its two client operations
// and the end-of-table status of a GETNEXT.
template <uint32_t Kind, typename R, ClientOp<R> Plain, ClientOp<R> Ordered, uint32_t End>
struct TableTraits : MibTable<Kind, R> {
  using Base = MibTable<Kind, R>;
  static constexpr size_t kLabelField = Base::kKey.size;
  static constexpr size_t kMaxLabel = kLabelField - 1;
  static constexpr int32_t kEnd = static_cast<int32_t>(End);
  static constexpr u_char kIndexType = ASN_OCTET_STR;
  static char *label(R &r) { return vztools::text_of(&r, Base::kKey); }
  static const char *label(const R &r) { return vztools::text_of(&r, Base::kKey); }
  static bool has_instance(const R &r) {
    const size_t n = label_length(label(r), kLabelField);
    return n > 0 && n <= kMaxLabel;
  }
  static void add_index(netsnmp_tdata_row *row, const R &r) {
    netsnmp_tdata_row_add_index(row, ASN_OCTET_STR, label(r), label_length(label(r), kLabelField));
  }
  static int32_t plain(uint32_t op, R *r) {
    return call_daemon([&] { return Plain(kSvcCtx, op, r, kNoPrint, 0, 0); });
  }
  static int32_t ordered(uint32_t op, R *r) {
    return call_daemon([&] { return Ordered(kSvcCtx, op, r, kNoPrint, 0, 0); });
  }
  static Step step_after(const std::string &label, R *r) {
    *r = {};
    put_label(TableTraits::label(*r), kLabelField, label);
    const int32_t rc = ordered(CERT_EN_GETNEXT_REQ, r);
    const Reply reply = daemon_reply(rc);
    if (reply == Reply::kAnswer) return Step::kRow;
    return reply == Reply::kRefused && rc == kEnd ? Step::kEnd : Step::kFailed;
  }
  static Reply get(const std::string &label, R *r) {
    *r = {};
    put_label(TableTraits::label(*r), kLabelField, label);
    return daemon_reply(plain(CERT_EN_GET_REQ, r));
  }
};

// Label-keyed tables walk in key order by index.
template <uint32_t Kind, typename R, ClientOp<R> Plain, ClientOp<R> Ordered, uint32_t End>
struct LabelKeyed : TableTraits<Kind, R, Plain, Ordered, End> {
  static constexpr const cat::Field &kIndex = *vztools::index_field(MibTable<Kind, R>::kRow);
  static bool after(const R &prev, const R &next) {
    return vztools::word_of(&next, kIndex) > vztools::word_of(&prev, kIndex);
  }
};

// Name-keyed tables walk in key order by their zero-padded names.
template <uint32_t Kind, typename R, ClientOp<R> Plain, ClientOp<R> Ordered>
struct NameKeyed : TableTraits<Kind, R, Plain, Ordered, CERT_EN_NO_MORE_ENTRIES> {
  using Base = TableTraits<Kind, R, Plain, Ordered, CERT_EN_NO_MORE_ENTRIES>;
  static bool after(const R &prev, const R &next) {
    return std::strncmp(Base::label(next), Base::label(prev), Base::kLabelField) > 0;
  }
};

struct TrustpointTable
    : LabelKeyed<CERT_EN_CMI_TRUSTPOINT_CONFIG, cert_en_trustpoint_conf_t,
                 cmi_cert_en_trustpoint_config, cmi_cert_en_trustpoint_config_snmp,
                 CERT_EN_TRUSTPOINT_NO_MORE> {};

struct KeyPairTable : LabelKeyed<CERT_EN_CMI_RSA_KEYGEN_CONFIG, cert_en_rsa_keygen_conf_t,
                                 cmi_cert_en_rsa_keygen_config, cmi_cert_en_rsa_keygen_config_snmp,
                                 CERT_EN_RSA_KEYGEN_NO_MORE> {};

struct FilterMapTable : NameKeyed<CERT_EN_CMI_FILTER_MAP_CONFIG, cert_en_filter_map_conf_t,
                                  cmi_cert_en_filter_map_config, cmi_cert_en_map_name_config_snmp> {
};

struct IssuerMapTable : NameKeyed<CERT_EN_CMI_SSH_AUTH_CONFIG, cert_en_ssh_auth_conf_t,
                                  cmi_cert_en_ssh_auth_config, cmi_cert_en_iss_name_config_snmp> {};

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
