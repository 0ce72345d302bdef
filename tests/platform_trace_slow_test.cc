// platform_trace_slow_test.cc: the event history's promise under a long
// stress: many writers wrap the ring several times a round while a reader
// reads it and a disturber parks writers at random points of their events
// (a signal handler that waits while the others record a ring of events,
// as a descheduled thread would), so that writers are caught mid-event
// across wraps. Every round then checks the accounting and every event the
// history holds. VZ_TRACE_STRESS_ROUNDS
// sets the number of rounds (default 400).
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/hist_check.h"
#include "vzplat/history.h"
#include "vzplat/settings.h"

namespace {

constexpr int kWriters = 8;
constexpr int kEach = 1500;  // 12000 events a round: about three wraps

// Events the writers have recorded, for the nap to wait on.
std::atomic<uint64_t> g_recorded{0};

uint64_t now_us() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000 + static_cast<uint64_t>(t.tv_nsec) / 1000;
}

// Parks the writer until the others have recorded more than a ring of
// events, or for 5 ms when they are parked too.
void nap(int) {
  const uint64_t until = g_recorded.load() + PLAT_HIST_CAPACITY + 1;
  const uint64_t deadline = now_us() + 5000;
  const timespec pause{0, 50 * 1000};
  while (g_recorded.load() < until && now_us() < deadline) nanosleep(&pause, nullptr);
}

int rounds() {
  const char *v = std::getenv("VZ_TRACE_STRESS_ROUNDS");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : 400;
}

// Reads held events while the writers run: each one that reads back is
// whole. Returns the number of torn reads (text in *torn_text).
int read_while_writing(const std::atomic<bool> &done, std::string *torn_text) {
  std::minstd_rand pick(7);
  int torn = 0;
  while (!done.load()) {
    const size_t count = plat_hist_count();
    if (count == 0) continue;
    uint32_t level = 0;
    char text[1024];
    if (plat_hist_get(pick() % count, &level, text, sizeof text) != 0) continue;
    int w = -1;
    int n = -1;
    if (!vz::test::parse_writer_event(text, level, kWriters, &w, &n)) {
      ++torn;
      *torn_text = text;
    }
  }
  return torn;
}

// Sends the nap signal to random writers until done.
void disturb(std::vector<std::thread> &writers, const std::atomic<bool> &done) {
  std::minstd_rand pick(11);
  while (!done.load()) {
    pthread_kill(writers[pick() % writers.size()].native_handle(), SIGUSR2);
    const timespec pause{0, 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

TEST(TraceStress, ManyWritersWrapTheRingWhileParkedAndReadEveryRound) {
  struct sigaction sa {};
  struct sigaction saved {};
  sa.sa_handler = nap;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(0, sigaction(SIGUSR2, &sa, &saved));
  plat_reset();
  const int total = rounds();
  uint64_t dropped = 0;
  int rounds_with_drops = 0;
  for (int round = 0; round < total; ++round) {
    plat_hist_clear();
    std::atomic<int> running{kWriters};
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([w, &running] {
        vz::test::HistRecord r{};
        for (int n = 0; n < kEach; ++n) {
          vz::test::writer_event(w, n, &r);
          vz::test::record_event(r);
          g_recorded.fetch_add(1);
        }
        running.fetch_sub(1);
        running.notify_all();
      });
    }
    int torn = 0;
    std::string torn_text;
    std::thread reader([&] { torn = read_while_writing(done, &torn_text); });
    std::thread disturber([&] { disturb(writers, done); });
    for (int left = running.load(); left > 0; left = running.load()) running.wait(left);
    done.store(true);
    disturber.join();  // before the writers go: no signal for a thread that ended
    for (auto &w : writers) w.join();
    reader.join();
    ASSERT_EQ(0, torn) << "round " << round << ": torn read \"" << torn_text << '"';
    ASSERT_TRUE(vz::test::history_keeps_promise(kWriters, uint64_t{kWriters} * kEach))
        << "round " << round;
    dropped += plat_hist_dropped();
    rounds_with_drops += plat_hist_dropped() > 0 ? 1 : 0;
  }
  sigaction(SIGUSR2, &saved, nullptr);
  plat_reset();
  std::printf("%d rounds kept the promise; %d of them dropped events, %llu in all\n", total,
              rounds_with_drops, static_cast<unsigned long long>(dropped));
}

}  // namespace
