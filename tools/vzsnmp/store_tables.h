// store_tables.h: the two tables of VERERAREVOZIZ-MIB the daemon keys
// otherwise than the four of mib_tables.h, as traits structs for the
// handlers of table_handlers.h (the members are described there).
//
//   RemoteStoreTable  the remote certificate-store records, indexed by
//       their 32-bit identifier. The daemon's key order is the
//       identifiers' order; its GETNEXT answers the least identifier
//       after the given one, so the row of identifier 0 is read by a GET.
//   OpParamsTable     the trustpoints' common operation parameters,
//       indexed by trustpoint label. The daemon has no GETNEXT for them:
//       the rows are found by walking the trustpoints and asking a GET
//       for each, and a trustpoint without parameters has no row.
#ifndef VZSNMP_STORE_TABLES_H_
#define VZSNMP_STORE_TABLES_H_

#include <cstdint>
#include <string>

#include "daemon_link.h"
#include "mib_tables.h"
#include "net_snmp.h"
#include "vererarevoziz.h"

namespace vzsnmp {

struct RemoteStoreTable : MibTable<CERT_EN_CMI_REMOTE_CONFIG, cert_en_remote_conf_t> {
  static constexpr u_char kIndexType = ASN_UNSIGNED;
  static constexpr int32_t kEnd = static_cast<int32_t>(CERT_EN_NO_MORE_ENTRIES);

  static bool has_instance(const Record &) { return true; }
  static void add_index(netsnmp_tdata_row *row, const Record &r) {
    const u_long index = id(r);
    netsnmp_tdata_row_add_index(row, ASN_UNSIGNED, &index, sizeof index);
  }
  static uint32_t id(const Record &r) { return vztools::word_of(&r, kKey); }
  static bool after(const Record &prev, const Record &next) { return id(next) > id(prev); }
  static int32_t plain(uint32_t op, Record *r);
  static Reply get(uint32_t id, Record *r);
  // The row of the least identifier after id.
  static Step step_after(uint32_t id, Record *r);
  static Step first(Record *r);
  static bool walk(const RowSink<Record> &add);
};

using OpParamsKeyed =
    TableTraits<CERT_EN_CMI_COMMON_OP_PARAM_CONFIG, cert_en_common_op_param_t,
                cmi_cert_en_common_op_param_config, cmi_cert_en_common_op_param_config, 0>;

struct OpParamsTable : OpParamsKeyed {
  // The parameters of the first trustpoint after label (label order)
  // that has them.
  static Step step_after(const std::string &label, Record *r);
  // The parameters of trustpoint label: refused when there is no such
  // trustpoint, so a GET answers exactly the rows a walk shows.
  static Reply get(const std::string &label, Record *r);
  static bool walk(const RowSink<Record> &add);
};

}  // namespace vzsnmp

#endif  // VZSNMP_STORE_TABLES_H_
