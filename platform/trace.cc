// trace.cc: the event history and debug print of the stand-in platform.
//
// Events go into a ring of the last PLAT_HIST_CAPACITY events (level and a
// copy of the text, cut to 511 characters), guarded by a lock and read back
// through vzplat/settings.h. buginf prints one line on standard error,
// prefixed with the module name. syserr2str names the storage statuses.
#include "vzplat/trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform_internal.h"
#include "vzplat/pss2.h"
#include "vzplat/settings.h"

extern "C" const char sdwrap_dbg_modname[32] = "cert_enroll";

namespace vzplat {
namespace {

constexpr size_t kTextMax = 511;

struct Event {
  uint32_t level;
  char text[kTextMax + 1];
};

struct Ring {
  std::mutex mu;
  size_t first = 0;  // index of the oldest event
  size_t count = 0;
  Event events[PLAT_HIST_CAPACITY];
};

Ring &ring() {
  static Ring *r = new Ring();  // never destroyed: traces may run at exit
  return *r;
}

}  // namespace

void hist_clear_all() {
  Ring &r = ring();
  std::lock_guard<std::mutex> lock(r.mu);
  r.first = 0;
  r.count = 0;
}

}  // namespace vzplat

extern "C" {

int sdwrap_hist_event_subtype_check(uint32_t /*event_id*/, uint32_t level) {
  return vzplat::hist_level_on(level) ? 0 : 1;
}

void sdwrap_hist_event(uint32_t /*event_id*/, uint32_t len, const void *record) {
  if (record == nullptr || len < sizeof(uint32_t)) return;
  const auto *bytes = static_cast<const unsigned char *>(record);
  uint32_t level;
  std::memcpy(&level, bytes, sizeof level);
  const char *text = reinterpret_cast<const char *>(bytes + sizeof level);
  const size_t room = len - sizeof level;
  const size_t n = strnlen(text, room < vzplat::kTextMax ? room : vzplat::kTextMax);

  vzplat::Ring &r = vzplat::ring();
  std::lock_guard<std::mutex> lock(r.mu);
  size_t slot;
  if (r.count < PLAT_HIST_CAPACITY) {
    slot = (r.first + r.count) % PLAT_HIST_CAPACITY;
    ++r.count;
  } else {
    slot = r.first;
    r.first = (r.first + 1) % PLAT_HIST_CAPACITY;
  }
  vzplat::Event &e = r.events[slot];
  e.level = level;
  std::memcpy(e.text, text, n);
  e.text[n] = '\0';
}

int sdwrap_chk_int(uint32_t level, uint32_t, uint32_t, uint32_t) {
  return vzplat::print_level_on(level) ? 1 : 0;
}

void buginf(int /*flags*/, const void *module, int /*reserved*/, const char *fmt, ...) {
  if (fmt == nullptr) return;
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  size_t len = strnlen(line, sizeof line - 1);
  while (len > 0 && line[len - 1] == '\n') --len;  // one line, whatever the format ends with
  const char *name = module != nullptr ? static_cast<const char *>(module) : "";
  const int name_len = static_cast<int>(strnlen(name, sizeof sdwrap_dbg_modname));
  std::fprintf(stderr, "%.*s: %.*s\n", name_len, name, static_cast<int>(len), line);
}

const char *syserr2str(uint32_t status) {
  switch (status) {
    case PSS2_OK:
      return "success";
    case PSS2_ERR_INVALID:
      return "invalid argument";
    case PSS2_ERR_IO:
      return "input/output error";
    case PSS2_ERR_NOT_FOUND:
      return "key not found";
    case PSS2_ERR_CORRUPT:
      return "not a database";
    case PSS2_ERR_NO_DB:
      return "no such database";
    case PSS2_ERR_NO_CURSOR:
      return "no entry under the cursor";
    case PSS2_ERR_NOMEM:
      return "out of memory";
    case PSS2_ERR_ACCESS:
      return "access denied";
    default:
      break;
  }
  static thread_local char buf[32];
  std::snprintf(buf, sizeof buf, "unknown status 0x%x", static_cast<unsigned>(status));
  return buf;
}

int plat_hist_get(size_t i, uint32_t *level, char *text, size_t size) {
  vzplat::Ring &r = vzplat::ring();
  std::lock_guard<std::mutex> lock(r.mu);
  if (i >= r.count) return -1;
  const vzplat::Event &e = r.events[(r.first + i) % PLAT_HIST_CAPACITY];
  if (level != nullptr) *level = e.level;
  if (text != nullptr && size > 0) std::snprintf(text, size, "%s", e.text);
  return 0;
}

size_t plat_hist_count(void) {
  vzplat::Ring &r = vzplat::ring();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.count;
}

void plat_hist_clear(void) { vzplat::hist_clear_all(); }

}  // extern "C"
