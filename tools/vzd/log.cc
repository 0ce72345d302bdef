// log.cc: the daemon's buffered one-line log, its size cap and rotation,
// and the event-history dump of SIGUSR1.
#include "log.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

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

void queue(const char *fmt, va_list ap) {
  const char *stamp = time_stamp();
  char text[1024];
  vsnprintf(text, sizeof text, fmt, ap);
  char line[1100];
  const int n = snprintf(line, sizeof line, "%s vzd: %s\n", stamp, text);
  const size_t len = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof line - 1);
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

void log_flush() {
  // A failed write has nowhere left to say so.
  if (!g_log.queued.empty()) (void)vztools::write_all(out_fd(), g_log.queued);
  g_log.queued.clear();
  g_log.due = -1;
}

void log_history() {
  const size_t count = plat_hist_count();
  log_line("event history: %zu events", count);
  for (size_t i = 0; i < count; ++i) {
    uint32_t level = 0;
    char text[512];
    if (plat_hist_get(i, &level, text, sizeof text) != 0) break;
    log_line("event %zu level %u: %s", i, level, text);
  }
  log_flush();
}

void log_close() {
  log_flush();
  if (g_log.fd >= 0) close(g_log.fd);
  g_log.fd = -1;
}

}  // namespace vzd
