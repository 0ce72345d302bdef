// change_objects.h: what the subagent shows of the daemon's changes under
// vzrChanges, and the vzrConfigChange notification it sends for them.
//
//   vzrChangeCount (Counter32)       changes seen since the subagent started
//   vzrLastChangeTime (TimeStamp)    the agent's uptime when it saw the last
//   vzrTableChangeTable              per table (a row for each VzrTableId
//                                    value), the uptime when it saw the
//                                    table's last change; 0: none seen
//
// note_change counts a change and drops the subagent's copy of the table it
// wrote (every copy for a change it cannot place), so the next request reads
// the daemon's table afresh. send_notice hands vzrConfigChange to the master
// agent (send_v2trap: snmpTrapOID, then vzrChangeTable, vzrChangeKey,
// vzrChangeOperation, vzrChangeFirstSeq, vzrChangeLastSeq, each with
// instance 0), which sends it to its trap and inform sinks.
#ifndef VZSNMP_CHANGE_OBJECTS_H_
#define VZSNMP_CHANGE_OBJECTS_H_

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
void send_notice(const Notice &notice);

}  // namespace vzsnmp

#endif  // VZSNMP_CHANGE_OBJECTS_H_
