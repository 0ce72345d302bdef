// change_objects.cc: the change counter, the change times and the
// notification (see change_objects.h).
#include "change_objects.h"

#include <time.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "change_key.h"
#include "format/record_catalogue.h"
#include "mib_tables.h"
#include "net_snmp.h"
#include "store_tables.h"
#include "table_handlers.h"
// clang-format off
#include <net-snmp/agent/agent_callbacks.h>
// clang-format on

namespace vzsnmp {
namespace {

// vzrChanges: vzrObjects.6.
constexpr oid kChangesArc = 6;
// Arcs 1, 2 and 10 are registered as scalars and 8 as a table; the others appear only as bindings
// of the two notifications.
constexpr oid kCountArc = 1, kLastTimeArc = 2, kTableArc = 3, kKeyArc = 4, kOperationArc = 5,
              kFirstSeqArc = 6, kLastSeqArc = 7, kPerTableArc = 8, kKeyHexArc = 9,
              kLostRecordsArc = 10, kLostFirstArc = 11, kLostLastArc = 12, kLostReasonArc = 13;
constexpr oid kConfigChange = 1, kRecordsLost = 2;  // under vzrNotifications
constexpr size_t kMaxReasonBytes = 256;
// How far apart two estimates of one master agent's start may lie (each
// is sysUpTime, in hundredths, against this process's clock).
constexpr int64_t kSameStartMs = 500;

uint32_t g_count = 0;
uint64_t g_lost_records = 0;
// TimeStamps: the master agent's sysUpTime when the change was seen.
u_long g_last_time = 0;
// One element more than there are tables, so a table's number is its index without a subtraction.
std::array<u_long, kChangeTables + 1> g_table_time{};  // by VzrTableId; [0] unused
int64_t g_master_start_ms = -1;                        // CLOCK_MONOTONIC; -1: none yet

// vzrChanges.arc (.0 when instance).
struct ChangeOid {
  // Room for the four arcs that can follow the module's: vzrObjects, vzrChanges, the object and
  // the instance.
  oid name[kModuleOidLen + 4];
  size_t length;
};

// Registrations take the form without the instance, notification bindings the one with it: arc 7
// gives module.1.6.7 for the first and module.1.6.7.0 for the second.
ChangeOid change_oid(oid arc, bool instance) {
  ChangeOid o{};
  std::memcpy(o.name, kModuleOid, sizeof kModuleOid);
  o.name[kModuleOidLen] = 1;  // vzrObjects
  o.name[kModuleOidLen + 1] = kChangesArc;
  o.name[kModuleOidLen + 2] = arc;
  o.length = kModuleOidLen + 3;
  if (instance) o.name[o.length++] = 0;
  return o;
}

int count_handler(netsnmp_mib_handler *, netsnmp_handler_registration *,
                  netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests) {
  // The scalar registration turns a GETNEXT into a GET before it comes here, and it is read-only,
  // so GET is the one mode to answer.
  if (reqinfo->mode != MODE_GET) return SNMP_ERR_NOERROR;
  for (netsnmp_request_info *r = requests; r != nullptr; r = r->next) {
    // net-snmp keeps a Counter32 in a long, so the 32-bit count is widened into one before its
    // address and size are passed.
    const u_long v = g_count;
    snmp_set_var_typed_value(r->requestvb, ASN_COUNTER, &v, sizeof v);
  }
  return SNMP_ERR_NOERROR;
}

int lost_records_handler(netsnmp_mib_handler *, netsnmp_handler_registration *,
                         netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests) {
  if (reqinfo->mode != MODE_GET) return SNMP_ERR_NOERROR;
  for (netsnmp_request_info *r = requests; r != nullptr; r = r->next) {
    // net-snmp carries a Counter64 as two 32-bit halves: 4294967301 (2^32 + 5) goes out as high 1,
    // low 5.
    counter64 c{};
    c.high = static_cast<u_long>(g_lost_records >> 32);
    c.low = static_cast<u_long>(g_lost_records & 0xffffffffu);
    snmp_set_var_typed_value(r->requestvb, ASN_COUNTER64, &c, sizeof c);
  }
  return SNMP_ERR_NOERROR;
}

int last_time_handler(netsnmp_mib_handler *, netsnmp_handler_registration *,
                      netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests) {
  if (reqinfo->mode != MODE_GET) return SNMP_ERR_NOERROR;
  for (netsnmp_request_info *r = requests; r != nullptr; r = r->next) {
    snmp_set_var_typed_value(r->requestvb, ASN_TIMETICKS, &g_last_time, sizeof g_last_time);
  }
  return SNMP_ERR_NOERROR;
}

// The OID is passed without its .0, because the scalar helper deals with the instance itself.
void register_scalar(const char *name, oid arc, Netsnmp_Node_Handler *handler) {
  const ChangeOid where = change_oid(arc, false);
  netsnmp_register_scalar(netsnmp_create_handler_registration(name, handler, where.name,
                                                              where.length, HANDLER_CAN_RONLY));
}

// vzrTableChangeTable: a fixed row per table, its data the table's number.
int per_table_handler(netsnmp_mib_handler *, netsnmp_handler_registration *,
                      netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests) {
  if (reqinfo->mode != MODE_GET) return SNMP_ERR_NOERROR;
  for (netsnmp_request_info *r = requests; r != nullptr; r = r->next) {
    // A request the table helper has already settled must keep its answer.
    if (r->processed) continue;
    const auto *table = static_cast<const uint32_t *>(netsnmp_tdata_extract_entry(r));
    // No entry means that the request's index matches no row. The bound keeps the lookup below
    // inside g_table_time.
    if (table == nullptr || *table > kChangeTables) {
      netsnmp_set_request_error(reqinfo, r, SNMP_NOSUCHINSTANCE);
      continue;
    }
    snmp_set_var_typed_value(r->requestvb, ASN_TIMETICKS, &g_table_time[*table],
                             sizeof g_table_time[*table]);
  }
  return SNMP_ERR_NOERROR;
}

void register_per_table() {
  // Static because each row keeps a pointer into this array, which per_table_handler reads at
  // every later request.
  static std::array<uint32_t, kChangeTables> ids{};
  const ChangeOid where = change_oid(kPerTableArc, false);
  netsnmp_tdata *data = netsnmp_tdata_create_table("vzrTableChangeTable", 0);
  for (uint32_t i = 0; i < kChangeTables; ++i) {
    ids[i] = i + 1;
    netsnmp_tdata_row *row = netsnmp_tdata_create_row();
    if (row == nullptr) return;
    row->data = &ids[i];
    // The index is copied from a long, the size net-snmp expects of an integer, while the row's
    // data stays the 32-bit number.
    const u_long index = ids[i];
    netsnmp_tdata_row_add_index(row, ASN_INTEGER, &index, sizeof index);
    netsnmp_tdata_add_row(data, row);
  }
  auto *info = SNMP_MALLOC_TYPEDEF(netsnmp_table_registration_info);
  netsnmp_table_helper_add_indexes(info, ASN_INTEGER, 0);
  // Column 2, the time, is the only one served, so per_table_handler need not look at the column
  // number.
  info->min_column = 2;
  info->max_column = 2;
  netsnmp_handler_registration *reg = netsnmp_create_handler_registration(
      "vzrTableChangeTable", per_table_handler, where.name, where.length, HANDLER_CAN_RONLY);
  netsnmp_tdata_register(reg, data, info);
}

// The monotonic clock does not jump when the wall clock is set; such a jump would look like a new
// start of the master agent.
int64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// At each (re)connect, net-snmp has just set the agent's uptime to the
// master agent's sysUpTime. A master agent that started anew since the
// last connect makes every TimeStamp taken before it 0: the changes came
// before its start.
int on_master_connected(int, int, void *, void *) {
  // Uptime is in hundredths, hence the 10. At clock 500000 ms an uptime of 12000 puts the start at
  // 380000. A reconnect at 560000 with uptime 18000 gives 380000 again and the times stay; with
  // uptime 300 it gives 557000, far more than 500 ms away, and they are cleared.
  const int64_t start = monotonic_ms() - static_cast<int64_t>(netsnmp_get_agent_uptime()) * 10;
  if (g_master_start_ms >= 0 && std::abs(start - g_master_start_ms) > kSameStartMs) {
    g_last_time = 0;
    g_table_time.fill(0);
  }
  // Stored at every connect, so the next comparison is with the latest estimate and small clock
  // drift does not add up over a long run.
  g_master_start_ms = start;
  return SNMP_ERR_NOERROR;
}

void add_integer(netsnmp_variable_list **vars, oid arc, long value) {
  const ChangeOid o = change_oid(arc, true);
  // The list takes its own copies of name and value, so passing locals is fine here and in the
  // other add functions.
  snmp_varlist_add_variable(vars, o.name, o.length, ASN_INTEGER, &value, sizeof value);
}

void add_counter64(netsnmp_variable_list **vars, oid arc, uint64_t value) {
  const ChangeOid o = change_oid(arc, true);
  counter64 c{};
  c.high = static_cast<u_long>(value >> 32);
  c.low = static_cast<u_long>(value & 0xffffffffu);
  snmp_varlist_add_variable(vars, o.name, o.length, ASN_COUNTER64, &c, sizeof c);
}

// The length is passed along, so bytes may hold NULs and needs no terminator. An empty view still
// adds a binding, with a zero-length value.
void add_octets(netsnmp_variable_list **vars, oid arc, std::string_view bytes, size_t most) {
  const ChangeOid o = change_oid(arc, true);
  snmp_varlist_add_variable(vars, o.name, o.length, ASN_OCTET_STR, bytes.data(),
                            bytes.size() < most ? bytes.size() : most);
}

// snmpTrapOID.0 naming vzrNotifications.which, the start of every
// notification's bindings.
netsnmp_variable_list *notification_vars(oid which) {
  static const oid kTrapOid[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};  // snmpTrapOID.0
  oid notification[kModuleOidLen + 2];
  std::memcpy(notification, kModuleOid, sizeof kModuleOid);
  notification[kModuleOidLen] = 0;  // vzrNotifications
  notification[kModuleOidLen + 1] = which;
  // The list belongs to the caller, who appends the objects and frees it after sending.
  netsnmp_variable_list *vars = nullptr;
  // The name's length counts arcs, but the value's length is in bytes, even for an OID value.
  snmp_varlist_add_variable(&vars, kTrapOid, sizeof kTrapOid / sizeof kTrapOid[0], ASN_OBJECT_ID,
                            notification, sizeof notification);
  return vars;
}

}  // namespace

// The catalogue's table_id is the vzrChangeTable number of its table.
ChangeTable table_of(std::string_view name) {
  // A name the catalogue does not know, such as the empty one of a record without a table, and a
  // row numbered 0 both become kOther.
  const vz::catalogue::Record *row = vz::catalogue::by_table(name);
  return row != nullptr && row->table_id != 0 ? static_cast<ChangeTable>(row->table_id)
                                              : ChangeTable::kOther;
}

// A missing or unknown operation falls through to kSeveral, so a change is still notified when its
// operation is not recognised.
ChangeOperation operation_of(std::string_view name) {
  if (name == "set") return ChangeOperation::kSet;
  if (name == "delete") return ChangeOperation::kDelete;
  if (name == "partial set") return ChangeOperation::kPartialSet;
  return ChangeOperation::kSeveral;
}

// on_master_connected is hooked up here; a connect that happens before this call leaves no start
// estimate for the next one to be compared with.
void register_change_objects() {
  register_scalar("vzrChangeCount", kCountArc, count_handler);
  register_scalar("vzrLastChangeTime", kLastTimeArc, last_time_handler);
  register_scalar("vzrLostRecords", kLostRecordsArc, lost_records_handler);
  register_per_table();
  snmp_register_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_INDEX_START, on_master_connected,
                         nullptr);
}

// The caller passes only records not counted before: for a loss of 10 to 20 with 15 the first
// uncounted, take_lost adds 6.
void note_lost(uint64_t records) { g_lost_records += records; }

// Called once per change, even when the feed takes it again after a rewind. Besides counting, it
// drops the cached copies of the changed table, so that the next request does not get rows from
// before the change.
void note_change(ChangeTable table) {
  ++g_count;  // Counter32: wraps
  g_last_time = netsnmp_get_agent_uptime();
  g_table_time[static_cast<uint32_t>(table)] = g_last_time;
  // The changed table is not known here, so any copy may be out of date.
  if (table == ChangeTable::kOther) {
    drop_all_copies();
    return;
  }
  // The loop goes on after a match, because several catalogue rows may carry the same table
  // number, each with its own copy to drop.
  for (const vz::catalogue::Record &row : vz::catalogue::kRecords) {
    // A scalar is read afresh at every request: no copy of it is kept.
    if (row.table_id == static_cast<uint32_t>(table) && !row.mib_scalar) drop_copy(row.mib_arc);
  }
  // The operation parameters have a row per trustpoint.
  if (table == ChangeTable::kTrustpoint) drop_copy(OpParamsTable::kArc);
}

// Both key bindings are sent every time, the unused one empty, so the position of each object in
// the notification never shifts. Nothing is returned: whether the master agent is still there is
// for the feed to ask afterwards, before it records the range as notified.
void send_notice(const Notice &notice) {
  netsnmp_variable_list *vars = notification_vars(kConfigChange);
  add_integer(&vars, kTableArc, static_cast<long>(notice.table));
  add_octets(&vars, kKeyArc, notice.key, kMaxKeyBytes);
  add_integer(&vars, kOperationArc, static_cast<long>(notice.operation));
  add_counter64(&vars, kFirstSeqArc, notice.first);
  add_counter64(&vars, kLastSeqArc, notice.last);
  add_octets(&vars, kKeyHexArc, notice.key_bytes, kMaxKeyBytes);
  send_v2trap(vars);
  // Sending does not take over the list, so it is freed here.
  snmp_free_varbind(vars);
}

// Goes out as a notification of its own and is not coalesced. The feed sends the pending notice
// first, which keeps the ranges in order, and has already turned control characters in the reason
// into spaces.
void send_lost_notice(uint64_t first, uint64_t last, std::string_view reason) {
  netsnmp_variable_list *vars = notification_vars(kRecordsLost);
  add_counter64(&vars, kLostFirstArc, first);
  add_counter64(&vars, kLostLastArc, last);
  add_octets(&vars, kLostReasonArc, reason, kMaxReasonBytes);
  send_v2trap(vars);
  snmp_free_varbind(vars);
}

}  // namespace vzsnmp
