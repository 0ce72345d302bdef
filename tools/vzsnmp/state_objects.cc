// state_objects.cc: the capacity scalars, the subagent's scalars and the
// table of ages (see state_objects.h).
#include "state_objects.h"

#include <cerrno>
#include <cstdint>

#include "daemon_link.h"
#include "format/store_format.h"
#include "mib_tables.h"
#include "net_snmp.h"
#include "table_handlers.h"

namespace vzsnmp {
namespace {

// Answers reads of the capacity counts, the daemon's state, the call counters and the ages of the
// tables. Each scalar is a reader function bound to its arc by register_state_objects and run at
// each GET. The age table works differently: its rows are made once at registration and carry only
// a table id, from which age_handler works out the age at the time of the read.
constexpr oid kCapacity = 9;   // vzrCapacity
constexpr oid kSubagent = 10;  // vzrSubagent
constexpr oid kAgeTableArc = 4;

// The rows of T, counted by its key-order walk; false when the daemon did
// not answer.
template <typename T>
bool in_use(Cell *cell) {
  uint32_t n = 0;
  // The sink only counts and returns true to keep the walk going. Three rows cost four requests,
  // the last one finding the end. A walk that fails midway gives false and not a partial count; an
  // empty table gives 0.
  if (!read_rows<T>([&](const typename T::Record &) { return ++n, true; })) return false;
  *cell = number_cell(ASN_GAUGE, n);
  return true;
}

// A ScalarRead takes no argument beyond the cell, so the limit is a template parameter and each
// limit gets a function of its own.
template <uint32_t Limit>
bool limit(Cell *cell) {
  *cell = unsigned_cell(Limit);
  return true;
}

// One request (the certificate-store type, answered or refused alike)
// tells whether the daemon answers.
bool daemon_state(Cell *cell) {
  uint32_t value = 0;
  const int32_t rc = call_daemon(
      [&] { return cmi_cert_en_config(kSvcCtx, CERT_EN_GET_REQ, &value, kNoPrint, 0, 0); });
  // Copied straight after the call, before daemon_reply can change errno: the state is worked out
  // from rc together with the errno that belongs to it.
  const int err = errno;
  daemon_reply(rc);
  *cell = integer_cell(static_cast<int32_t>(daemon_state_of(rc, err)));
  // True even when the daemon does not answer, since that is itself the value to report; false
  // would turn it into noSuchInstance.
  return true;
}

bool calls(Cell *cell) {
  *cell = number_cell(ASN_COUNTER, daemon_calls());
  return true;
}

bool call_failures(Cell *cell) {
  *cell = number_cell(ASN_COUNTER, daemon_call_failures());
  return true;
}

// The age table: one row per timed table, its id the row's data.
int age_handler(netsnmp_mib_handler *, netsnmp_handler_registration *,
                netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests) {
  if (reqinfo->mode != MODE_GET) return SNMP_ERR_NOERROR;
  for (netsnmp_request_info *request = requests; request != nullptr; request = request->next) {
    if (request->processed) continue;
    // The table helper has already matched the request's index to a row; null means no row has
    // that index.
    netsnmp_tdata_row *row = netsnmp_tdata_extract_row(request);
    if (row == nullptr) {
      netsnmp_set_request_error(reqinfo, request, SNMP_NOSUCHINSTANCE);
      continue;
    }
    // The data pointer is the id itself, not an address, and must not be dereferenced or freed.
    const int table = static_cast<int>(reinterpret_cast<intptr_t>(row->data));
    set_cell(request->requestvb, number_cell(ASN_TIMETICKS, table_age_ticks(table)));
  }
  return SNMP_ERR_NOERROR;
}

// Takes the first row afresh each time, so no pointer to a deleted row is used to find the next.
void release_age_rows(void *table) {
  auto *t = static_cast<netsnmp_tdata *>(table);
  while (netsnmp_tdata_row *row = netsnmp_tdata_row_first(t)) {
    netsnmp_tdata_remove_and_delete_row(t, row);
  }
}

void register_age_table() {
  oid name[kModuleOidLen + 3];
  std::memcpy(name, kModuleOid, sizeof kModuleOid);
  name[kModuleOidLen] = 1;  // vzrObjects
  name[kModuleOidLen + 1] = kSubagent;
  name[kModuleOidLen + 2] = kAgeTableArc;
  netsnmp_tdata *table = netsnmp_tdata_create_table("vzrTableAgeTable", 0);
  // Ids start at 1 and have the values of TableId, so the row with index 5 stands for
  // kRemoteStoreId.
  for (int id = 1; id <= kTimedTables; ++id) {
    netsnmp_tdata_row *row = netsnmp_tdata_create_row();
    if (row == nullptr) continue;
    row->data = reinterpret_cast<void *>(static_cast<intptr_t>(id));
    // net-snmp reads an ASN_INTEGER index as a long, so the int id is widened first.
    const long index = id;
    netsnmp_tdata_row_add_index(row, ASN_INTEGER, &index, sizeof index);
    // A row the table did not take has no other owner and is deleted here.
    if (netsnmp_tdata_add_row(table, row) != SNMPERR_SUCCESS) netsnmp_tdata_delete_row(row);
  }
  netsnmp_handler_registration *reg = netsnmp_create_handler_registration(
      "vzrTableAgeTable", age_handler, name, kModuleOidLen + 3, HANDLER_CAN_RONLY);
  netsnmp_tdata_register(reg, table, one_index_table(ASN_INTEGER, 2));
  add_release_at_exit(release_age_rows, table);
}

}  // namespace

void register_state_objects() {
  register_scalar("vzrTrustpointsInUse", kCapacity, 1, in_use<TrustpointTable>);
  register_scalar("vzrTrustpointsLimit", kCapacity, 2, limit<vz::kMaxTrustpoints>);
  register_scalar("vzrKeyPairsInUse", kCapacity, 3, in_use<KeyPairTable>);
  register_scalar("vzrKeyPairsLimit", kCapacity, 4, limit<vz::kMaxKeyPairs>);
  register_scalar("vzrDaemonState", kSubagent, 1, daemon_state);
  register_scalar("vzrDaemonCalls", kSubagent, 2, calls);
  register_scalar("vzrDaemonCallFailures", kSubagent, 3, call_failures);
  register_age_table();
}

}  // namespace vzsnmp
