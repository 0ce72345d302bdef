// The switchover figures, measured on a private three-member cluster (CTest
// label "measure", which no preset runs; run the program itself):
// - 20 kills: the writer's daemon and member killed together (SIGKILL)
//   under a stream of writes; the time from the kill to the standby's
//   acknowledgement of the retried write, and the acknowledged writes
//   missing afterwards. The killed supervisor comes back as the standby
//   and the next round kills the other one.
// - 5 pauses: the writer stopped (SIGSTOP) past its lease while a write
//   waits in its socket, then resumed and sent 4 more: the writes of the
//   fenced daemon that landed.
// Prints the median and the largest time and both counts.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/supervisors.h"

namespace vz::test {
namespace {

using Json = nlohmann::json;

std::set<std::string> map_names(const ProgramResult &r) {
  std::set<std::string> out;
  const Json doc = Json::parse(r.out, nullptr, false);
  if (!doc.is_array()) return out;
  for (const Json &e : doc) {
    if (e.contains("name") && e["name"].is_string()) out.insert(e["name"].get<std::string>());
  }
  return out;
}

std::vector<std::string> map_set(const std::string &name) {
  return {"filter-map", "set", name, "--subject", "CN=" + name};
}

TEST(SwitchoverMeasure, TwentyKillsAndFivePauses) {
  Supervisors s;
  std::string error;
  ASSERT_TRUE(s.start_writer(&error)) << error;
  ASSERT_TRUE(s.start_vzd(1)) << s.vzd(1).err();
  std::set<std::string> acked;
  std::vector<int64_t> times;
  int active = 0, n = 0;
  for (int round = 0; round < 20; ++round) {
    const int standby = 1 - active;
    for (int i = 0; i < 10; ++i, ++n) {
      ASSERT_EQ(s.vzcfg(active, map_set("m" + std::to_string(n))).exit_code, 0) << round;
      acked.insert("m" + std::to_string(n));
    }
    Clock::time_point killed_at;
    std::thread killer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(n % 30));
      killed_at = Clock::now();
      s.kill_supervisor(active);
    });
    std::string interrupted;
    for (; interrupted.empty(); ++n) {
      const std::string name = "m" + std::to_string(n);
      if (s.vzcfg(active, map_set(name)).exit_code == 0) {
        acked.insert(name);
      } else {
        interrupted = name;
      }
    }
    killer.join();
    ProgramResult r;
    while (ms_since(killed_at) < 20000 && (r = s.vzcfg(standby, map_set(interrupted))).exit_code) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(r.exit_code, 0) << r.err;
    times.push_back(ms_since(killed_at));
    acked.insert(interrupted);
    // The killed supervisor comes back as the standby.
    ASSERT_TRUE(s.cluster().restart_member(active, &error)) << error;
    ASSERT_TRUE(s.cluster().wait_member(active, 10000));
    ASSERT_TRUE(s.start_vzd(active)) << s.vzd(active).err();
    active = standby;
  }
  const std::set<std::string> stored = map_names(s.vzcfg(active, {"--json", "filter-map", "list"}));
  size_t lost = 0;
  for (const std::string &name : acked) lost += stored.count(name) == 0 ? 1 : 0;

  size_t fenced_landed = 0, fenced_sent = 0;
  for (int round = 0; round < 5; ++round) {
    const int standby = 1 - active;
    const pid_t pid = s.vzd(active).pid();
    const int terms = s.active_count(standby);
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    ASSERT_TRUE(s.wait_active(standby, 10000, terms + 1));
    ProgramResult waiting;
    const std::string first = "f" + std::to_string(round) + "-0";
    std::thread sender([&] { waiting = s.vzcfg(active, map_set(first)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(pid, SIGCONT);
    sender.join();
    ++fenced_sent;
    for (int i = 1; i < 5; ++i, ++fenced_sent) {
      s.vzcfg(active, map_set("f" + std::to_string(round) + "-" + std::to_string(i)));
    }
    // The resumed daemon stepped down and is the standby now.
    active = standby;
  }
  for (const std::string &name : map_names(s.vzcfg(active, {"--json", "filter-map", "list"}))) {
    fenced_landed += name[0] == 'f' ? 1 : 0;
  }

  std::vector<int64_t> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  const double median = (sorted[9] + sorted[10]) / 2.0;
  std::printf("switchover over %zu kills: median %.0f ms, max %lld ms (all:", times.size(), median,
              static_cast<long long>(sorted.back()));
  for (int64_t t : times) std::printf(" %lld", static_cast<long long>(t));
  std::printf(")\nacknowledged writes: %zu, lost: %zu\n", acked.size(), lost);
  std::printf("writes sent to a fenced daemon: %zu, landed: %zu\n", fenced_sent, fenced_landed);
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(fenced_landed, 0u);
}

}  // namespace
}  // namespace vz::test
