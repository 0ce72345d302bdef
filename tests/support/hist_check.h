// hist_check.h: events that concurrent writers record in the stand-in
// platform's event history, and the check of what the history then holds
// against its promise (vzplat/history.h): every event it counts reads back
// whole and in its writer's order, and held + dropped never falls short of
// the window nor exceeds what was recorded. Header-only, for the trace
// tests and the trace stress test.
#ifndef VZ_TEST_SUPPORT_HIST_CHECK_H_
#define VZ_TEST_SUPPORT_HIST_CHECK_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vzplat/history.h"
#include "vzplat/trace.h"

namespace vz::test {

// One event as the trace facility takes it: a level, then the text.
struct HistRecord {
  uint32_t level;
  char text[600];
};

// The level of writer w's events.
constexpr uint32_t writer_level(int w) { return 100 + static_cast<uint32_t>(w); }

// Event n of writer w, "writer W event N xx...": texts of several lengths
// (up to the 511 the history keeps) so that a torn copy shows. Builds into
// r without allocating, so that it is safe while another thread is parked
// in a signal handler.
inline void writer_event(int w, int n, HistRecord *r) {
  r->level = writer_level(w);
  const int used = std::snprintf(r->text, sizeof r->text, "writer %d event %d ", w, n);
  const size_t start = used > 0 ? static_cast<size_t>(used) : 0;
  const size_t pad = static_cast<size_t>(n) % 487;
  std::memset(r->text + start, 'x', pad);
  r->text[start + pad] = '\0';
}

inline void record_event(const HistRecord &r) {
  sdwrap_hist_event(0x730000, static_cast<uint32_t>(4 + strnlen(r.text, sizeof r.text) + 1), &r);
}

// Whether text (read back at level) is event n of writer w, whole.
inline bool parse_writer_event(const char *text, uint32_t level, int writers, int *w, int *n) {
  int used = 0;
  if (std::sscanf(text, "writer %d event %d %n", w, n, &used) != 2 || used == 0) return false;
  if (*w < 0 || *w >= writers || *n < 0 || level != writer_level(*w)) return false;
  HistRecord expected{};
  writer_event(*w, *n, &expected);
  return std::strcmp(expected.text, text) == 0;
}

// Once every writer is done: the history keeps its promise for `recorded`
// events written by `writers` writers since the last clear.
inline ::testing::AssertionResult history_keeps_promise(int writers, uint64_t recorded) {
  const uint64_t held = plat_hist_count();
  const uint64_t dropped = plat_hist_dropped();
  const uint64_t window = recorded < PLAT_HIST_CAPACITY ? recorded : PLAT_HIST_CAPACITY;
  if (held > window || held + dropped < window || held + dropped > recorded) {
    return ::testing::AssertionFailure()
           << "held " << held << " + dropped " << dropped << " does not account for " << recorded
           << " recorded, window " << window;
  }
  std::vector<int> last(static_cast<size_t>(writers), -1);
  for (uint64_t i = 0; i < held; ++i) {
    uint32_t level = 0;
    char text[1024];
    if (plat_hist_get(i, &level, text, sizeof text) != 0) {
      return ::testing::AssertionFailure()
             << "held event " << i << " of " << held << " reads back as none";
    }
    int w = -1;
    int n = -1;
    if (!parse_writer_event(text, level, writers, &w, &n)) {
      return ::testing::AssertionFailure()
             << "event " << i << " is torn: level " << level << ", \"" << text << '"';
    }
    if (n <= last[static_cast<size_t>(w)]) {
      return ::testing::AssertionFailure()
             << "event " << i << " (" << text << ") comes after event "
             << last[static_cast<size_t>(w)];
    }
    last[static_cast<size_t>(w)] = n;
  }
  if (plat_hist_get(held, nullptr, nullptr, 0) != -1) {
    return ::testing::AssertionFailure() << "an event past the " << held << " held reads back";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace vz::test

#endif  // VZ_TEST_SUPPORT_HIST_CHECK_H_
