// state_objects.h: what VERERAREVOZIZ-MIB shows besides the configuration:
// the trustpoints and key pairs in use against their limits (vzrCapacity),
// and the subagent's view of the daemon (vzrSubagent): whether it answers,
// the requests sent to it and their failures, and per table the age of
// the rows the table answers with.
//
// The counts in use and the daemon's state are found out by requests to
// the daemon when a manager reads them; the counters and ages are the
// subagent's own (daemon_link.h) and read nothing.
#ifndef VZSNMP_STATE_OBJECTS_H_
#define VZSNMP_STATE_OBJECTS_H_

namespace vzsnmp {

void register_state_objects();

}  // namespace vzsnmp

#endif  // VZSNMP_STATE_OBJECTS_H_
