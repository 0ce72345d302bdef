// startup.h: what the daemon does with its databases before it serves:
// it takes their writer locks for its whole life, and checks them.
//
// The check reads each existing database in a child process. Damage that
// is derived and unambiguous (label maps, counts) is repaired after a copy
// aside, unless --no-repair; damage it must not repair on its own (a label
// stored twice) is logged and the store served as it is; a database it
// cannot read stops the start with kExitStoreUnreadable, an exit status
// the service unit lists in RestartPreventExitStatus= so that the service
// manager does not restart the daemon in a loop. Every finding and change
// is logged at error level, each line flushed at once.
#ifndef VZD_STARTUP_H_
#define VZD_STARTUP_H_

#include <string>

#include "common/store_check.h"
#include "common/writer_lock.h"

namespace vzd {

// The start-up check found a database it cannot read.
constexpr int kExitStoreUnreadable = 78;

// Takes the writer locks of the configuration and debug databases
// (locks[0], locks[1]; one only when both URIs name one file). Waits while
// the operator's tool holds one; returns false (logged) when another
// daemon does or a lock cannot be taken.
bool take_writer_locks(const std::string &socket, vztools::WriterLock (&locks)[2]);

// Returns 0 to serve, or the exit status.
int startup_check(bool repair);

// Checks one database as at start, and repairs it so unless !repair (a
// missing file passes); returns 0 or kExitStoreUnreadable.
int check_database(const char *uri, vztools::DbRole role, bool repair);

}  // namespace vzd

#endif  // VZD_STARTUP_H_
