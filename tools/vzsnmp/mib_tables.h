// mib_tables.h: the four tables of VERERAREVOZIZ-MIB as the subagent serves
// them: where each sits, how its rows are fetched from the daemon and what
// each column of a row holds.
//
// Each table is a traits struct for the handlers of table_handlers.h:
//   Record        the daemon's record of one row
//   kName, kArc   the table's descriptor and its arc under vzrObjects
//   kLastColumn   columns 2..kLastColumn are readable (1 is the index)
//   kMaxLabel     the longest index a row can have
//   kEnd          the daemon's end-of-table status for a GETNEXT
//   label(r)      the row's index text inside the record
//   plain(op, r)  the client operation (GET, GETNEXT in key order)
//   ordered(op,r) the label-order form (_snmp), GETNEXT in label order
//                 (both -1 without a call while the daemon rests,
//                 daemon_link.h)
//   after(p, n)   whether n comes after p in key order, so a key-order walk
//                 that stops advancing ends
//   cell(r, col)  the value of one column
#ifndef VZSNMP_MIB_TABLES_H_
#define VZSNMP_MIB_TABLES_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/requests.h"
#include "daemon_link.h"
#include "net_snmp.h"
#include "vererarevoziz.h"

namespace vzsnmp {

// vererarevozizMIB: { experimental 2718 }.
inline constexpr oid kModuleOid[] = {1, 3, 6, 1, 3, 2718};
inline constexpr size_t kModuleOidLen = sizeof kModuleOid / sizeof kModuleOid[0];

// The value of one cell: an Unsigned32 or an octet string.
struct Cell {
  u_char type = ASN_NULL;
  u_long number = 0;
  u_char bytes[64] = {};
  size_t length = 0;
};

Cell unsigned_cell(uint32_t value);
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
  static char *label(R &r) { return r.*Key; }
  static const char *label(const R &r) { return r.*Key; }
  static int32_t plain(uint32_t op, R *r) {
    return call_daemon([&] { return Plain(kSvcCtx, op, r, kNoPrint, 0, 0); });
  }
  static int32_t ordered(uint32_t op, R *r) {
    return call_daemon([&] { return Ordered(kSvcCtx, op, r, kNoPrint, 0, 0); });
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
  static constexpr unsigned kLastColumn = 10;
  static Cell cell(const Record &r, unsigned column);
};

struct KeyPairTable : LabelKeyed<cert_en_rsa_keygen_conf_t, cmi_cert_en_rsa_keygen_config,
                                 cmi_cert_en_rsa_keygen_config_snmp, CERT_EN_RSA_KEYGEN_NO_MORE> {
  static constexpr const char *kName = "vzrKeyPairTable";
  static constexpr oid kArc = 3;
  static constexpr unsigned kLastColumn = 5;
  static Cell cell(const Record &r, unsigned column);
};

struct FilterMapTable : NameKeyed<cert_en_filter_map_conf_t, &cert_en_filter_map_conf_t::map_name,
                                  cmi_cert_en_filter_map_config, cmi_cert_en_map_name_config_snmp> {
  static constexpr const char *kName = "vzrFilterMapTable";
  static constexpr oid kArc = 4;
  static constexpr unsigned kLastColumn = 5;
  static Cell cell(const Record &r, unsigned column);
};

struct IssuerMapTable : NameKeyed<cert_en_ssh_auth_conf_t, &cert_en_ssh_auth_conf_t::issuer_name,
                                  cmi_cert_en_ssh_auth_config, cmi_cert_en_iss_name_config_snmp> {
  static constexpr const char *kName = "vzrIssuerMapTable";
  static constexpr oid kArc = 5;
  static constexpr unsigned kLastColumn = 5;
  static Cell cell(const Record &r, unsigned column);
};

// The two scalars under vzrScalars: the certificate-store type and the
// daemon's debug switch.
void register_scalars();

}  // namespace vzsnmp

#endif  // VZSNMP_MIB_TABLES_H_
