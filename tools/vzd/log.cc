// log.cc: the daemon's one-line log and the event-history dump of SIGUSR1.
#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>

#include "vzplat/history.h"
#include "vzplat/settings.h"

namespace vzd {
namespace {

FILE *g_log = nullptr;

FILE *out() { return g_log != nullptr ? g_log : stderr; }

}  // namespace

bool log_to_file(const char *path) {
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return false;
  FILE *f = fdopen(fd, "a");
  if (f == nullptr) {
    close(fd);
    return false;
  }
  setvbuf(f, nullptr, _IOLBF, 0);
  g_log = f;
  return true;
}

void log_line(const char *fmt, ...) {
  char stamp[32] = "";
  const time_t now = time(nullptr);
  tm utc{};
  if (gmtime_r(&now, &utc) != nullptr) strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  fprintf(out(), "%s vzd: %s\n", stamp, text);
  fflush(out());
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
}

void log_close() {
  if (g_log != nullptr) fclose(g_log);
  g_log = nullptr;
}

}  // namespace vzd
