// trace.cc: the event history and debug print of the stand-in platform.
//
// Events go into a ring of PLAT_HIST_CAPACITY slots (level and a copy of
// the text, cut to 511 characters), read back through vzplat/history.h.
// Recording takes no lock. An event draws the next ticket with one atomic
// increment; ticket t belongs in slot t % PLAT_HIST_CAPACITY, and the
// tickets of the last PLAT_HIST_CAPACITY draws since the last clear are the
// window the history reads back. Each slot carries a stamp naming the
// ticket that owns it: 2t + 1 while t is written, 2t + 2 once done. A
// writer claims its slot with a compare-and-swap from a done stamp of an
// older ticket, so no two writers ever share a slot; stamps only grow.
// Writer t finds the claim refused in two cases, and gives its event up:
// - the slot is still being written by an older ticket (t - k * capacity: a
//   writer descheduled while a whole ring of events went by). t is counted
//   as dropped; waiting could stall for a time slice, or for ever when a
//   signal handler traces over its own thread's unfinished event.
// - a newer ticket already owns it: t left the window before it was written
//   and so counts as overwritten by wrap, as it would have been anyway.
// The reader keeps a copy of a slot only when its stamp is ticket t's done
// stamp before and after the copy (slot contents are atomic words, so a
// racing copy reads torn words at worst, never undefined memory, and then
// discards them). A ticket of the window whose slot holds another ticket
// is a dropped event: the history counts and indexes only the others, so
// index i names the i-th held event. Finding those needs a look at every
// slot, which the reader does only when a drop lies within the window
// (last_drop), since drops are rare; otherwise index i is the window's
// oldest ticket + i.
// buginf prints one line on standard error, prefixed with the module name.
// syserr2str names the storage statuses.
#include "vzplat/trace.h"

#include <sched.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "platform_internal.h"
#include "vzplat/history.h"
#include "vzplat/pss2.h"
#include "vzplat/settings.h"

extern "C" const char sdwrap_dbg_modname[32] = "cert_enroll";

namespace vzplat {
namespace {

constexpr size_t kTextMax = 511;
constexpr size_t kWords = (kTextMax + 1) / sizeof(uint32_t);
constexpr uint64_t kCapacity = PLAT_HIST_CAPACITY;

// Tickets and stamps are 64 bits wide on every target, so that they never
// wrap and "older" is a plain comparison.
constexpr uint64_t busy_stamp(uint64_t ticket) { return 2 * ticket + 1; }
constexpr uint64_t done_stamp(uint64_t ticket) { return 2 * ticket + 2; }
// The ticket a non-zero stamp names (0: the slot was never written).
constexpr uint64_t stamp_owner(uint64_t stamp) { return (stamp - 1) / 2; }

// A word the writers and the reader share, used atomically. Zeroed memory
// is a valid Word of value 0 (it has no constructor), so the ring is taken
// zeroed from calloc: its pages cost nothing until events land in them, where
// constructing 2 MiB of atomics cost a short-lived tool a page fault for
// every page of it.
template <typename T>
struct Word {
  alignas(std::atomic_ref<T>::required_alignment) T v;

  std::atomic_ref<T> ref() const { return std::atomic_ref<T>(const_cast<T &>(v)); }
  T load(std::memory_order order) const { return ref().load(order); }
  void store(T x, std::memory_order order) { ref().store(x, order); }
  T fetch_add(T x, std::memory_order order) { return ref().fetch_add(x, order); }
  bool compare_exchange_weak(T &expected, T desired, std::memory_order ok,
                             std::memory_order failed) {
    return ref().compare_exchange_weak(expected, desired, ok, failed);
  }
};

struct Slot {
  Word<uint64_t> stamp;
  Word<uint32_t> level;
  Word<uint32_t> words[kWords];  // the text and its terminator
};

struct Ring {
  Word<uint64_t> next;       // ticket of the next event
  Word<uint64_t> first;      // ticket of the first event since the last clear
  Word<uint64_t> dropped;    // events given up since the last clear
  Word<uint64_t> last_drop;  // the latest dropped ticket + 1 (0: none)
  Slot slots[PLAT_HIST_CAPACITY];
};
static_assert(std::is_trivial_v<Ring>, "the ring is used as calloc leaves it");

Ring *zeroed_ring() {
  void *mem = std::calloc(1, sizeof(Ring));
  if (mem == nullptr) std::abort();  // no history without its ring
  return static_cast<Ring *>(mem);
}

Ring &ring() {
  static Ring *r = zeroed_ring();  // never freed: traces may run at exit
  return *r;
}

Slot &slot_of(uint64_t ticket) { return ring().slots[ticket % kCapacity]; }

enum class Claim { kOwned, kDropped, kOverwritten };

// Makes ticket the owner of its slot (stamped busy), unless an older ticket
// is still writing there or a newer one has taken it.
Claim claim(Slot &s, uint64_t ticket) {
  uint64_t stamp = s.stamp.load(std::memory_order_relaxed);
  for (;;) {
    if (stamp != 0 && stamp_owner(stamp) >= ticket) return Claim::kOverwritten;
    if (stamp % 2 == 1) return Claim::kDropped;
    // Acquire: the previous owner's words are all stored before ours.
    if (s.stamp.compare_exchange_weak(stamp, busy_stamp(ticket), std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
      return Claim::kOwned;
    }
  }
}

void count_drop(uint64_t ticket) {
  Ring &r = ring();
  if (ticket < r.first.load(std::memory_order_acquire)) return;  // cleared meanwhile
  r.dropped.fetch_add(1, std::memory_order_relaxed);
  uint64_t last = r.last_drop.load(std::memory_order_relaxed);
  while (last < ticket + 1 &&
         !r.last_drop.compare_exchange_weak(last, ticket + 1, std::memory_order_release,
                                            std::memory_order_relaxed)) {
  }
}

// Stores level and the n bytes of text, then zeros up to the end of the
// word holding the terminator, into a slot this writer owns.
void fill(Slot &s, uint32_t level, const char *text, size_t n) {
  s.level.store(level, std::memory_order_relaxed);
  size_t w = 0;
  for (; (w + 1) * sizeof(uint32_t) <= n; ++w) {
    uint32_t word;
    std::memcpy(&word, text + w * sizeof word, sizeof word);
    s.words[w].store(word, std::memory_order_relaxed);
  }
  uint32_t last = 0;
  std::memcpy(&last, text + w * sizeof last, n - w * sizeof last);
  s.words[w].store(last, std::memory_order_relaxed);
}

// The length of the text of a record of room bytes after its level, cut to
// kTextMax. A record that ends in its terminator, as the library's do (it
// passes the length it formatted), is not scanned again: a reader stops at
// the first terminator anyway, so bytes after an earlier one are never
// seen.
size_t text_length(const char *text, size_t room) {
  if (room > 0 && text[room - 1] == '\0') return room - 1 < kTextMax ? room - 1 : kTextMax;
  return strnlen(text, room < kTextMax ? room : kTextMax);
}

void append(uint32_t level, const char *text, size_t n) {
  const uint64_t ticket = ring().next.fetch_add(1, std::memory_order_relaxed);
  Slot &s = slot_of(ticket);
  switch (claim(s, ticket)) {
    case Claim::kOwned:
      break;
    case Claim::kDropped:
      count_drop(ticket);
      return;
    case Claim::kOverwritten:
      return;
  }
  // The busy stamp is visible before any word of the new text.
  std::atomic_thread_fence(std::memory_order_release);
  fill(s, level, text, n);
  s.stamp.store(done_stamp(ticket), std::memory_order_release);
  // The ring is larger than the caches: fetch the start of the next slot
  // while the caller goes on.
  const char *next_slot = reinterpret_cast<const char *>(&slot_of(ticket + 1));
  __builtin_prefetch(next_slot, 1);
  __builtin_prefetch(next_slot + 64, 1);
}

// The window: tickets [from, from + count) of the latest events since the
// last clear; gaps is true when a dropped ticket lies within it.
struct Window {
  uint64_t from = 0;
  uint64_t count = 0;
  bool gaps = false;
};

Window window() {
  Ring &r = ring();
  const uint64_t next = r.next.load(std::memory_order_acquire);
  const uint64_t first = r.first.load(std::memory_order_acquire);
  const uint64_t since_clear = next - first;
  Window w;
  w.count = since_clear < kCapacity ? since_clear : kCapacity;
  w.from = next - w.count;
  w.gaps = r.last_drop.load(std::memory_order_acquire) > w.from;
  return w;
}

// True when the slot of ticket holds it, being written or done: false for
// a dropped ticket (and one whose writer has yet to claim its slot).
bool kept(uint64_t ticket) {
  const uint64_t stamp = slot_of(ticket).stamp.load(std::memory_order_acquire);
  return stamp == busy_stamp(ticket) || stamp == done_stamp(ticket);
}

// The number of events the window holds.
uint64_t held_count(const Window &w) {
  if (!w.gaps) return w.count;
  uint64_t n = 0;
  for (uint64_t t = w.from; t < w.from + w.count; ++t) n += kept(t) ? 1 : 0;
  return n;
}

// The ticket of the i-th event the window holds; false when it holds fewer.
bool held_ticket(const Window &w, uint64_t i, uint64_t *ticket) {
  if (i >= w.count) return false;
  if (!w.gaps) {
    *ticket = w.from + i;
    return true;
  }
  for (uint64_t t = w.from; t < w.from + w.count; ++t) {
    if (!kept(t)) continue;
    if (i-- == 0) {
      *ticket = t;
      return true;
    }
  }
  return false;
}

// Copies the event of ticket into level and text (a slot's worth). False
// when the slot no longer (or not yet) holds it done.
bool read_event(uint64_t ticket, uint32_t *level, char (&text)[kTextMax + 1]) {
  const Slot &s = slot_of(ticket);
  const uint64_t done = done_stamp(ticket);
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
  r.dropped.store(0, std::memory_order_relaxed);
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
  vzplat::append(level, text, vzplat::text_length(text, len - sizeof level));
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
  // A writer may be finishing the event, or overtake it: look again, a few
  // times.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    uint64_t ticket = 0;
    if (!vzplat::held_ticket(vzplat::window(), i, &ticket)) return -1;
    uint32_t lv = 0;
    char copy[vzplat::kTextMax + 1];
    if (!vzplat::read_event(ticket, &lv, copy)) {
      sched_yield();
      continue;
    }
    if (level != nullptr) *level = lv;
    if (text != nullptr && size > 0) std::snprintf(text, size, "%s", copy);
    return 0;
  }
  return -1;
}

size_t plat_hist_count(void) { return static_cast<size_t>(vzplat::held_count(vzplat::window())); }

size_t plat_hist_dropped(void) {
  return static_cast<size_t>(vzplat::ring().dropped.load(std::memory_order_acquire));
}

void plat_hist_clear(void) { vzplat::hist_clear_all(); }

}  // extern "C"
