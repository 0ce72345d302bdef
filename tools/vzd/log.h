// log.h: the daemon's log, one line per event, to a file or to standard
// error. Single-threaded use only.
#ifndef VZD_LOG_H_
#define VZD_LOG_H_

#include <cstdio>

namespace vzd {

// Sends later lines to path (appended, created with mode 0640). Returns
// false, keeping standard error, when the file cannot be opened.
bool log_to_file(const char *path);
// Writes one line: a UTC time stamp, then the formatted text.
void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Writes the platform's event history, oldest first, one line per event.
void log_history();
void log_close();

}  // namespace vzd

#endif  // VZD_LOG_H_
