// The switchover figures, measured on a private three-member cluster (CTest
// label "measure", which no preset runs; run the program itself):
// - 40 kills: the writer's daemon and member killed together (SIGKILL)
//   under a stream of writes, 20 while that member leads the cluster and
//   20 while the third member (the witness) does, in turn; the time from
//   the kill to the standby's acknowledgement of the retried write, and the
//   acknowledged writes missing afterwards. The killed supervisor comes
//   back as the standby and the next round kills the other one.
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

// The median and the largest of times, as a line.
std::string summary(std::vector<int64_t> times) {
  std::sort(times.begin(), times.end());
  const size_t n = times.size();
  const double median = n == 0 ? 0 : (times[(n - 1) / 2] + times[n / 2]) / 2.0;
  std::string line = std::to_string(n) + " kills: median " +
                     std::to_string(static_cast<int64_t>(median)) + " ms, max " +
                     std::to_string(n == 0 ? 0 : times.back()) + " ms (all:";
  for (int64_t t : times) line += " " + std::to_string(t);
  return line + ")";
}

TEST(SwitchoverMeasure, FortyKillsAndFivePauses) {
  Supervisors s;
  std::string error;
  ASSERT_TRUE(s.start_writer(&error)) << error;
  ASSERT_TRUE(s.start_vzd(1)) << s.vzd(1).err();
  std::set<std::string> acked;
  std::vector<int64_t> times[2];  // [1]: the killed member led the cluster
  int active = 0, n = 0;
  for (int round = 0; round < 40; ++round) {
    const int standby = 1 - active;
    const bool leader = round % 2 == 0;
    ASSERT_TRUE(s.cluster().move_leader(leader ? active : 2, &error)) << error;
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
    times[leader].push_back(ms_since(killed_at));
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

  std::printf("switchover, the killed member led the cluster: %s\n", summary(times[1]).c_str());
  std::printf("switchover, the witness led the cluster: %s\n", summary(times[0]).c_str());
  std::printf("acknowledged writes: %zu, lost: %zu\n", acked.size(), lost);
  std::printf("writes sent to a fenced daemon: %zu, landed: %zu\n", fenced_sent, fenced_landed);
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(fenced_landed, 0u);
}

}  // namespace
}  // namespace vz::test
