// log.h: the daemon's log, one line per event, to a file or to standard
// error. Single-threaded use only.
//
// Lines are buffered and go out together: at the latest kLogFlushMs after
// the first unwritten one (the server's loop watches log_flush_due), when
// the buffer fills, and at once for a line written with log_now (failures,
// refused peers and requests, repairs). A log file is never reached
// through a symlink and is created with mode 0640; with a size cap it is
// renamed to FILE.1 (replacing the previous one) when the next line would
// pass the cap, and a new FILE is started. log_reopen, for SIGHUP, opens
// FILE again by its name, so an external rotation works too.
#ifndef VZD_LOG_H_
#define VZD_LOG_H_

#include <cstdint>

namespace vzd {

constexpr int64_t kLogFlushMs = 1000;
constexpr uint64_t kLogDefaultMaxBytes = 10u * 1024 * 1024;

// Sends later lines to path (appended; max_bytes 0: no cap). Returns false
// with errno set, keeping standard error, when the file cannot be opened:
// ELOOP for a symlink, EINVAL for anything but a regular file.
bool log_to_file(const char *path, uint64_t max_bytes);
// Flushes, then opens the log file again by its name. Returns false with
// errno set when it cannot (the lines then go to standard error).
bool log_reopen();
// Queues one line: a UTC time stamp, then the formatted text.
void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Writes one line and everything before it at once.
void log_now(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// CLOCK_MONOTONIC milliseconds by which the queued lines must be written;
// -1 when nothing is queued.
int64_t log_flush_due();
void log_flush();
// Writes the platform's event history, oldest first, one line per event.
void log_history();
void log_close();

}  // namespace vzd

#endif  // VZD_LOG_H_
