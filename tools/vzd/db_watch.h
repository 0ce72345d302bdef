// db_watch.h: the daemon serves the database files it locked, and notices
// when a database path comes to name another file.
//
// Before each write the daemon looks at both paths and their writer locks
// (a few lstat calls); before a read it looks only when the kernel's watch
// on the paths' directories (dir_watch.h) reported a change to one of
// those names, when it cannot watch, and at the latest a second after the
// last look (a directory above is not watched). The loop waits on the
// watch's descriptor after every connection's, so a change made before a
// request was sent is known when the request is read. While each path
// names the file whose writer lock the daemon holds, the request runs. When one no longer does (the
// file was moved aside, removed or replaced), the daemon refuses that
// request with CERT_EN_DB_REPLACED and logs it once, lets go of the old
// file's lock, takes the writer locks of what the path names now and
// checks that file as at start (repairing what the start-up check repairs,
// unless --no-repair); from then on it serves it, and a removed file is
// created at its first open. While another writer holds the new file's
// lock, the path is a symlink or a file of several names, or the check
// cannot read the file, every request is refused with CERT_EN_DB_REPLACED
// (each new reason logged once). Reads are refused alike until then, so
// that no read serves, or creates, a file the daemon holds no lock of.
//
// Not thread safe: called where requests are dispatched, one at a time.
#ifndef VZD_DB_WATCH_H_
#define VZD_DB_WATCH_H_

#include <cstdint>
#include <string>

#include "common/writer_lock.h"
#include "dispatch.h"

namespace vzd {

// The locks the daemon took at start (debug: null when the debug database
// is the configuration database). They must outlive the serving.
void watch_databases(vztools::WriterLock *conf, vztools::WriterLock *debug);
// Whether a file the daemon takes over is repaired as at start.
void set_takeover_repair(bool repair);

// The descriptor that becomes readable when the watch has events; -1 when
// the kernel gives none. The loop polls it after every connection's.
int database_watch_fd();
// Reads the watch's events without blocking: a change to a database path
// or its writer lock has the next request look.
void notice_database_changes();

// dispatch_request (dispatch.h) behind the watch: CERT_EN_DB_REPLACED
// (no answer) while a path names another file than the one locked; after
// a request that may have created a missing database file (a write, or a
// read of that database), the file gets its lock at once. A database
// known to be absent is not looked for after a read of the other.
Outcome dispatch_on_held_files(uint32_t opcode, uint32_t op, uint8_t *payload, uint32_t len);

}  // namespace vzd

#endif  // VZD_DB_WATCH_H_
