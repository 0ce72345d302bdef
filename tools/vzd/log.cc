// log.cc: the daemon's buffered one-line log, its size cap and rotation,
// the count of lines lost to failed writes, the budgets of noisy lines and
// the event-history dump of SIGUSR1.
#include "log.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "common/files.h"
#include "vzplat/history.h"
#include "vzplat/msg_wire.h"

namespace vzd {
namespace {

constexpr size_t kFlushAtBytes = 48 * 1024;

struct Log {
  int fd = -1;  // -1: standard error
  std::string path;
  uint64_t max_bytes = 0;
  uint64_t size = 0;  // bytes in the file, written or queued
  std::string queued;
  int64_t due = -1;
  uint64_t lost = 0;      // lines whose writes failed since the last good one
  int lost_errno = 0;     // why the last of them failed
  bool mid_line = false;  // a failed write left part of a line in the file
};

Log g_log;

int out_fd() { return g_log.fd >= 0 ? g_log.fd : 2; }

// Moves the full file aside as FILE.1 and starts a new one. When the move
// fails, the file is emptied instead: the cap holds either way. FILE is
// gone when someone removed it or an earlier rotation could not open its
// successor (the daemon then still writes FILE.1): start FILE again rather
// than empty what the daemon holds.
void rotate() {
  log_flush();
  const std::string aside = g_log.path + ".1";
  if (rename(g_log.path.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
    if (ftruncate(g_log.fd, 0) == 0) g_log.size = 0;
    return;
  }
  uint64_t size = 0;
  const int fd = vztools::open_log_file(g_log.path.c_str(), &size);
  if (fd < 0) return;  // keep writing where it does rather than lose lines
  close(g_log.fd);
  g_log.fd = fd;
  g_log.size = size;
}

// The UTC time stamp of this second, formatted once per second.
const char *time_stamp() {
  static time_t shown = -1;
  static char stamp[32] = "";
  const time_t now = time(nullptr);
  if (now != shown) {
    tm utc{};
    stamp[0] = '\0';
    if (gmtime_r(&now, &utc) != nullptr) strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    shown = now;
  }
  return stamp;
}

// One line of the log: the time stamp, then the text.
size_t format_line(char (&line)[1100], const char *fmt, va_list ap) {
  char text[1024];
  vsnprintf(text, sizeof text, fmt, ap);
  const int n = snprintf(line, sizeof line, "%s vzd: %s\n", time_stamp(), text);
  return n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof line - 1);
}

size_t format_line(char (&line)[1100], const char *fmt, ...) __attribute__((format(printf, 2, 3)));
size_t format_line(char (&line)[1100], const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const size_t len = format_line(line, fmt, ap);
  va_end(ap);
  return len;
}

// The line that opens the first write that works after lines were lost;
// it starts a line of its own when a failed write ended mid-line.
std::string lost_note() {
  char line[1100];
  const size_t len =
      format_line(line, "error: %llu log lines were lost: the log could not be written (%s)",
                  static_cast<unsigned long long>(g_log.lost), strerror(g_log.lost_errno));
  return (g_log.mid_line ? "\n" : "") + std::string(line, len);
}

// The lines of text[0, end) that a write of its first `written` bytes
// left incomplete: those whose newline lies past the first unwritten byte
// (a line that lacks only its newline is whole; the next write ends it).
size_t lines_cut(std::string_view text, size_t written, size_t end) {
  if (end <= written + 1) return 0;
  return static_cast<size_t>(std::count(text.begin() + written + 1, text.begin() + end, '\n'));
}

void queue(const char *fmt, va_list ap) {
  char line[1100];
  const size_t len = format_line(line, fmt, ap);
  if (g_log.fd >= 0 && g_log.max_bytes > 0 && g_log.size > 0 &&
      g_log.size + len > g_log.max_bytes) {
    rotate();
  }
  g_log.queued.append(line, len);
  g_log.size += len;
  if (g_log.due < 0) g_log.due = vz_msg_now_ms() + kLogFlushMs;
  if (g_log.queued.size() >= kFlushAtBytes) log_flush();
}

}  // namespace

bool log_to_file(const char *path, uint64_t max_bytes) {
  uint64_t size = 0;
  const int fd = vztools::open_log_file(path, &size);
  if (fd < 0) return false;
  log_flush();
  if (g_log.fd >= 0) close(g_log.fd);
  g_log.fd = fd;
  g_log.path = path;
  g_log.max_bytes = max_bytes;
  g_log.size = size;
  return true;
}

bool log_reopen() {
  log_flush();
  if (g_log.path.empty()) return true;
  if (g_log.fd >= 0) close(g_log.fd);
  g_log.fd = vztools::open_log_file(g_log.path.c_str(), &g_log.size);
  return g_log.fd >= 0;
}

void log_line(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  queue(fmt, ap);
  va_end(ap);
}

void log_now(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  queue(fmt, ap);
  va_end(ap);
  log_flush();
}

int64_t log_flush_due() { return g_log.due; }

// A failed write has nowhere to say so at once: the lines it could not
// write whole are counted, and the next write that works says how many.
void log_flush() {
  g_log.due = -1;
  if (g_log.queued.empty() && g_log.lost == 0) return;
  const std::string note = g_log.lost > 0 ? lost_note() : std::string();
  g_log.queued.insert(0, note);
  g_log.size += note.size();
  const std::string &out = g_log.queued;
  size_t written = 0;
  if (vztools::write_all(out_fd(), out, &written)) {
    g_log.lost = 0;
    g_log.mid_line = false;
  } else {
    g_log.lost_errno = errno;
    // The note's own line is no lost line: it is written again next time.
    g_log.lost += lines_cut(out, written, out.size()) - lines_cut(out, written, note.size());
    if (written > 0) g_log.mid_line = out[written - 1] != '\n';
    g_log.size -= std::min<uint64_t>(g_log.size, out.size() - written);
  }
  g_log.queued.clear();
}

void log_history() {
  const size_t count = plat_hist_count();
  log_line("event history: %zu events (%zu dropped by writers that met a slot still being written)",
           count, plat_hist_dropped());
  for (size_t i = 0; i < count; ++i) {
    uint32_t level = 0;
    char text[512];
    if (plat_hist_get(i, &level, text, sizeof text) != 0) break;
    log_line("event %zu level %u: %s", i, level, text);
  }
  log_flush();
}

bool LogBudget::take(int64_t now_ms) {
  if (now_ms >= window_end_) {
    settle(now_ms);
    window_end_ = now_ms + 1000;
    used_ = 0;
  }
  if (used_ < kLogBudgetPerSecond) {
    ++used_;
    return true;
  }
  ++left_out_;
  return false;
}

void LogBudget::settle(int64_t now_ms) {
  if (left_out_ == 0 || now_ms < window_end_) return;
  log_now("%llu more %s were not logged one by one (at most %u a second)",
          static_cast<unsigned long long>(left_out_), what_, kLogBudgetPerSecond);
  left_out_ = 0;
}

void ReadTally::add(int64_t now_ms) {
  if (count_++ == 0) {
    since_ms_ = now_ms;
    due_ = now_ms + kReadTallyMs;
  }
}

void ReadTally::settle(int64_t now_ms, bool now) {
  if (count_ == 0 || (!now && now_ms < due_)) return;
  log_line("%llu reads served in the last %lld s (each is logged with --log-level debug)",
           static_cast<unsigned long long>(count_),
           static_cast<long long>((now_ms - since_ms_ + 999) / 1000));
  count_ = 0;
}

void log_close() {
  log_flush();
  if (g_log.fd >= 0) close(g_log.fd);
  g_log.fd = -1;
}

}  // namespace vzd
