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
// FILE again by its name, so an external rotation works too. A file with
// a second hard link is refused as a symlink is.
//
// Lines that cannot be written (a full disk) are counted; the first write
// that works again starts with a line saying how many were lost. Lines a
// peer can cause as often as it likes (a refused connection) go through a
// LogBudget, which writes at most kLogBudgetPerSecond of one kind a second
// and then one line with the number it left out.
#ifndef VZD_LOG_H_
#define VZD_LOG_H_

#include <cstddef>
#include <cstdint>

namespace vzd {

constexpr int64_t kLogFlushMs = 1000;
constexpr uint64_t kLogDefaultMaxBytes = 10u * 1024 * 1024;
// Enough to show who is knocking; 5,000 refused connects a second then
// cost about 1 KB of log instead of 350 KB.
constexpr unsigned kLogBudgetPerSecond = 10;

// Sends later lines to path (appended; max_bytes 0: no cap). Returns false
// with errno set, keeping standard error, when the file cannot be opened
// (vztools::open_log_file; vztools::log_open_error says why).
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

// The lines of one kind of event, written at most kLogBudgetPerSecond in a
// second (counted from the first line of that second). Those left out are
// counted, and the count is written at once when the second is over; the
// owner's wait must wake by due() for that.
class LogBudget {
 public:
  explicit LogBudget(const char *what) : what_(what) {}
  // True when a line of this kind may be written now; else it is counted.
  bool take(int64_t now_ms);
  // CLOCK_MONOTONIC milliseconds at which the count is due; -1: none.
  int64_t due() const { return left_out_ > 0 ? window_end_ : -1; }
  // Writes the count of lines left out once it is due.
  void settle(int64_t now_ms);

 private:
  const char *what_;
  int64_t window_end_ = -1;
  unsigned used_ = 0;
  uint64_t left_out_ = 0;
};

// Reads served as asked, counted instead of logged one line each: the
// count is written kReadTallyMs after the first read it holds (the
// owner's wait must wake by due() for that), or at once when asked.
constexpr int64_t kReadTallyMs = 60 * 1000;

class ReadTally {
 public:
  void add(int64_t now_ms);
  // CLOCK_MONOTONIC milliseconds at which the count is due; -1: none.
  int64_t due() const { return count_ > 0 ? due_ : -1; }
  // Writes the count once it is due, or at once (now: the serving ends).
  void settle(int64_t now_ms, bool now = false);

 private:
  uint64_t count_ = 0;
  int64_t since_ms_ = 0;
  int64_t due_ = -1;
};

}  // namespace vzd

#endif  // VZD_LOG_H_
