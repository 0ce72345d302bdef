// startup.h: what the daemon does with its databases before it writes:
// it takes their writer exclusion (vztools::WriterExclusion, store_site.h:
// on LMDB the writer locks, for its whole life, before it serves; on the
// cluster the election, writer_role.h), and checks them.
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
#include "common/store_site.h"

namespace vzd {

// The start-up check found a database it cannot read.
constexpr int kExitStoreUnreadable = 78;

// The daemon's words for its writer exclusion: it logs that it waits while
// the operator's tool holds a database file's lock, and names the other
// daemon that holds one.
vztools::WriterWords daemon_words();

// Returns 0 to serve, or the exit status.
int startup_check(bool repair);

// Checks one database as at start, and repairs it so unless !repair (a
// missing file passes); returns 0 or kExitStoreUnreadable.
int check_database(const char *uri, vztools::DbRole role, bool repair);

}  // namespace vzd

#endif  // VZD_STARTUP_H_
