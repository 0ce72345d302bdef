// trace.cc: the event history and debug print of the stand-in platform.
//
// Events go into a ring of the last PLAT_HIST_CAPACITY events (level and a
// copy of the text, cut to 511 characters), read back through
// vzplat/settings.h. Recording takes no lock: an event claims the next
// ticket of the ring with one atomic increment and writes its slot, which
// carries the ticket it holds (odd while being written, even once done).
// A reader copies a slot and keeps the copy only when the slot's ticket is
// the one it expected before and after the copy. Slot contents are atomic
// words, so a reader racing a writer reads torn words at worst, never
// undefined memory, and then discards them. buginf prints one line on
// standard error, prefixed with the module name. syserr2str names the
// storage statuses.
#include "vzplat/trace.h"

#include <sched.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform_internal.h"
#include "vzplat/history.h"
#include "vzplat/pss2.h"
#include "vzplat/settings.h"

extern "C" const char sdwrap_dbg_modname[32] = "cert_enroll";

namespace vzplat {
namespace {

constexpr size_t kTextMax = 511;
constexpr size_t kWords = (kTextMax + 1) / sizeof(uint32_t);

struct Slot {
  std::atomic<size_t> stamp{0};  // 2 * ticket + 1 while written, + 2 once done
  std::atomic<uint32_t> level{0};
  std::atomic<uint32_t> words[kWords];  // the text and its terminator
};

struct Ring {
  std::atomic<size_t> next{0};   // ticket of the next event
  std::atomic<size_t> first{0};  // ticket of the first event since the last clear
  Slot slots[PLAT_HIST_CAPACITY];
};

Ring &ring() {
  static Ring *r = new Ring();  // never destroyed: traces may run at exit
  return *r;
}

void append(uint32_t level, const char *text, size_t n) {
  Ring &r = ring();
  const size_t ticket = r.next.fetch_add(1, std::memory_order_relaxed);
  Slot &s = r.slots[ticket % PLAT_HIST_CAPACITY];
  s.stamp.store(2 * ticket + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  s.level.store(level, std::memory_order_relaxed);
  // n bytes of text, then zeros up to the end of the word holding the
  // terminator.
  size_t w = 0;
  for (; (w + 1) * sizeof(uint32_t) <= n; ++w) {
    uint32_t word;
    std::memcpy(&word, text + w * sizeof word, sizeof word);
    s.words[w].store(word, std::memory_order_relaxed);
  }
  uint32_t last = 0;
  std::memcpy(&last, text + w * sizeof last, n - w * sizeof last);
  s.words[w].store(last, std::memory_order_relaxed);
  s.stamp.store(2 * ticket + 2, std::memory_order_release);
  // The ring is larger than the caches: fetch the start of the next slot
  // while the caller goes on.
  const char *next_slot =
      reinterpret_cast<const char *>(&r.slots[(ticket + 1) % PLAT_HIST_CAPACITY]);
  __builtin_prefetch(next_slot, 1);
  __builtin_prefetch(next_slot + 64, 1);
}

// Tickets of the events held: [*from, *from + count).
size_t held(size_t *from) {
  Ring &r = ring();
  const size_t next = r.next.load(std::memory_order_acquire);
  const size_t first = r.first.load(std::memory_order_acquire);
  const size_t since_clear = next - first;
  const size_t count = since_clear < PLAT_HIST_CAPACITY ? since_clear : PLAT_HIST_CAPACITY;
  *from = next - count;
  return count;
}

// Copies the event of ticket into level and text (a slot's worth). False
// when the slot no longer (or not yet) holds it.
bool read_event(size_t ticket, uint32_t *level, char (&text)[kTextMax + 1]) {
  const Slot &s = ring().slots[ticket % PLAT_HIST_CAPACITY];
  const size_t done = 2 * ticket + 2;
  if (s.stamp.load(std::memory_order_acquire) != done) return false;
  *level = s.level.load(std::memory_order_relaxed);
  for (size_t w = 0; w < kWords; ++w) {
    const uint32_t word = s.words[w].load(std::memory_order_relaxed);
    std::memcpy(text + w * sizeof word, &word, sizeof word);
    if (std::memchr(&word, '\0', sizeof word) != nullptr) break;
  }
  text[kTextMax] = '\0';
  std::atomic_thread_fence(std::memory_order_acquire);
  return s.stamp.load(std::memory_order_relaxed) == done;
}

}  // namespace

void hist_clear_all() {
  Ring &r = ring();
  r.first.store(r.next.load(std::memory_order_acquire), std::memory_order_release);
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
  vzplat::append(level, text, strnlen(text, room < vzplat::kTextMax ? room : vzplat::kTextMax));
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
    case PSS2_ERR_LINKED:
      return "a symlink or a file of several names";
    default:
      break;
  }
  static thread_local char buf[32];
  std::snprintf(buf, sizeof buf, "unknown status 0x%x", static_cast<unsigned>(status));
  return buf;
}

int plat_hist_get(size_t i, uint32_t *level, char *text, size_t size) {
  // A writer may overtake the event being read: look again, a few times.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    size_t from = 0;
    if (i >= vzplat::held(&from)) return -1;
    uint32_t lv = 0;
    char copy[vzplat::kTextMax + 1];
    if (!vzplat::read_event(from + i, &lv, copy)) {
      sched_yield();
      continue;
    }
    if (level != nullptr) *level = lv;
    if (text != nullptr && size > 0) std::snprintf(text, size, "%s", copy);
    return 0;
  }
  return -1;
}

size_t plat_hist_count(void) {
  size_t from = 0;
  return vzplat::held(&from);
}

void plat_hist_clear(void) { vzplat::hist_clear_all(); }

}  // extern "C"
