// change_objects.h: what the subagent shows of the daemon's changes under
// vzrChanges, and the vzrConfigChange notification it sends for them.
//
//   vzrChangeCount (Counter32)       changes seen since the subagent started
//   vzrLastChangeTime (TimeStamp)    the master agent's sysUpTime when it
//                                    saw the last
//   vzrTableChangeTable              per table (a row for each VzrTableId
//                                    value), the sysUpTime when it saw the
//                                    table's last change
//   vzrLostRecords (Counter64)       records the daemon said were lost
//
// A TimeStamp is 0 for none seen, and for a change seen before the master
// agent's current start: net-snmp sets the subagent's uptime to the master
// agent's sysUpTime at every answer from it, and a master agent found to
// have started anew at a connect makes the older stamps 0.
//
// note_change counts a change and drops the subagent's copy of the table it
// wrote (every copy for a change it cannot place), so the next request reads
// the daemon's table afresh. send_notice hands vzrConfigChange to the master
// agent (send_v2trap: snmpTrapOID, then vzrChangeTable, vzrChangeKey,
// vzrChangeOperation, vzrChangeFirstSeq, vzrChangeLastSeq,
// vzrChangeKeyHex, each with instance 0), which sends it to its trap and
// inform sinks; send_lost_notice hands it vzrChangeRecordsLost
// (vzrLostFirstSeq, vzrLostLastSeq, vzrLostReason).
#ifndef VZSNMP_CHANGE_OBJECTS_H_
#define VZSNMP_CHANGE_OBJECTS_H_

#include <cstdint>
#include <string_view>

#include "change_coalescer.h"

namespace vzsnmp {

// The table a change record names ("table", as vzcfg names it).
ChangeTable table_of(std::string_view name);
// The operation a change record names ("operation"); kSeveral for one the
// subagent does not know.
ChangeOperation operation_of(std::string_view name);

void register_change_objects();
void note_change(ChangeTable table);
void note_lost(uint64_t records);
void send_notice(const Notice &notice);
// reason: UTF-8 without control characters, at most 256 bytes are sent.
void send_lost_notice(uint64_t first, uint64_t last, std::string_view reason);

}  // namespace vzsnmp

#endif  // VZSNMP_CHANGE_OBJECTS_H_
