// Switchover and fencing of the writer through the daemon, on a private
// three-member cluster: two supervisors, each a vzd with its own member,
// and a witness member.
// - switchover: a stream of writes to the active daemon; its daemon and
//   member are killed together (SIGKILL); the interrupted command is
//   retried on the standby until it takes over; every acknowledged write is
//   there, the check is clean and no label is stored twice;
// - fencing: the active daemon is stopped (SIGSTOP) past its lease, the
//   standby takes over and writes; the old one, resumed, lands not one of
//   the writes sent to it (one of them waiting in its socket while it was
//   stopped), steps down saying why and, standby again, names the new
//   writer (never itself) when it refuses a write;
// - the lease rule in the daemon: a key-pair SET longer than the lease
//   keeps the writer its lease;
// - a store whose answer the cluster's link lost: left unanswered, so the
//   client reports an unknown outcome.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/reply_cut_proxy.h"
#include "support/supervisors.h"
#include "support/test_env.h"

namespace vz::test {
namespace {

using Json = nlohmann::json;

// Every name under key in a vzcfg --json list.
std::set<std::string> names(const ProgramResult &r, const char *key) {
  std::set<std::string> out;
  const Json doc = Json::parse(r.out, nullptr, false);
  if (!doc.is_array()) return out;
  for (const Json &e : doc) {
    if (e.contains(key) && e[key].is_string()) out.insert(e[key].get<std::string>());
  }
  return out;
}

class SwitchoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(s_.start_writer(&error)) << error;
    ASSERT_TRUE(s_.start_vzd(1)) << s_.vzd(1).err();
  }

  // One write of the stream: a filter map, every fourth a trustpoint
  // (label-keyed: record, label map entry and count, so a kill can leave
  // it half done).
  static std::vector<std::string> write_of(int n) {
    if (n % 4 == 3) return {"trustpoint", "set", "tp-" + std::to_string(n / 4 % 20)};
    return {"filter-map", "set", "fm-" + std::to_string(n), "--subject", "CN=" + std::to_string(n)};
  }

  Supervisors s_;
};

TEST_F(SwitchoverTest, TheStandbyRefusesWritesAndServesReads) {
  const ProgramResult refused = s_.vzcfg(1, write_of(0));
  EXPECT_EQ(refused.exit_code, 1) << refused.err;
  EXPECT_NE(refused.err.find("VZD_STANDBY"), std::string::npos) << refused.err;
  ASSERT_EQ(s_.vzcfg(0, write_of(0)).exit_code, 0);
  const ProgramResult read = s_.vzcfg(1, {"--json", "filter-map", "list"});
  EXPECT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(names(read, "name"), std::set<std::string>{"fm-0"});
  EXPECT_NE(s_.vzd(1).log().find("standby: serving reads"), std::string::npos);
}

TEST_F(SwitchoverTest, KillingTheWritersDaemonAndMemberLosesNoAcknowledgedWrite) {
  std::set<std::string> maps, trustpoints;
  auto acknowledge = [&](int n) {
    const std::vector<std::string> w = write_of(n);
    (w[0] == "trustpoint" ? trustpoints : maps).insert(w[2]);
  };
  std::mt19937 rng(std::random_device{}());
  std::atomic<bool> killed{false};
  Clock::time_point killed_at;
  int n = 0;
  for (; n < 24; ++n) {
    ASSERT_EQ(s_.vzcfg(0, write_of(n)).exit_code, 0);
    acknowledge(n);
  }
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
    killed_at = Clock::now();
    s_.kill_supervisor(0);
    killed = true;
  });
  int interrupted = -1;
  for (; interrupted < 0; ++n) {
    const ProgramResult r = s_.vzcfg(0, write_of(n));
    if (r.exit_code == 0) {
      acknowledge(n);
    } else {
      EXPECT_TRUE(r.exit_code == 3 || r.exit_code == 4) << r.exit_code << " " << r.err;
      interrupted = n;
    }
  }
  killer.join();
  ASSERT_TRUE(killed);
  // The interrupted command, retried on the standby until it takes over.
  ProgramResult retried;
  while (ms_since(killed_at) < 15000) {
    retried = s_.vzcfg(1, write_of(interrupted));
    if (retried.exit_code == 0) break;
    EXPECT_NE(retried.err.find("VZD_STANDBY"), std::string::npos) << retried.err;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const int64_t takeover_ms = ms_since(killed_at);
  ASSERT_EQ(retried.exit_code, 0) << retried.err << s_.vzd(1).log();
  acknowledge(interrupted);
  RecordProperty("takeover_ms", std::to_string(takeover_ms));
  std::printf("switchover: the standby took the retried write %lld ms after the kill\n",
              static_cast<long long>(takeover_ms));
  for (int more = 0; more < 4; ++more, ++n) {
    ASSERT_EQ(s_.vzcfg(1, write_of(n)).exit_code, 0);
    acknowledge(n);
  }

  const ProgramResult m = s_.vzcfg(1, {"--json", "filter-map", "list"});
  const ProgramResult t = s_.vzcfg(1, {"--json", "trustpoint", "list"});
  std::set<std::string> stored_maps = names(m, "name"), stored_tps = names(t, "label");
  for (const std::string &name : maps) EXPECT_EQ(stored_maps.count(name), 1u) << name;
  for (const std::string &label : trustpoints) EXPECT_EQ(stored_tps.count(label), 1u) << label;
  const Json tps = Json::parse(t.out, nullptr, false);
  EXPECT_EQ(tps.size(), stored_tps.size()) << "a label stored twice: " << t.out;
  const ProgramResult check = s_.vzcfg(1, {"check"});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
}

TEST_F(SwitchoverTest, AFencedWriterLandsNothingAndStepsDownSayingWhy) {
  ASSERT_EQ(s_.vzcfg(0, write_of(0)).exit_code, 0);
  const pid_t old_pid = s_.vzd(0).pid();
  ASSERT_EQ(kill(old_pid, SIGSTOP), 0);
  const auto stopped_at = Clock::now();
  ASSERT_TRUE(s_.wait_active(1, 10000)) << s_.vzd(1).log();
  std::printf("fencing: the standby was the writer %lld ms after the writer stopped\n",
              static_cast<long long>(ms_since(stopped_at)));
  ASSERT_EQ(s_.vzcfg(1, write_of(1)).exit_code, 0);
  // This one reaches the stopped daemon's socket and waits there.
  ProgramResult waiting;
  std::thread sender([&] { waiting = s_.vzcfg(0, {"filter-map", "set", "fenced-0"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(kill(old_pid, SIGCONT), 0);
  sender.join();
  EXPECT_NE(waiting.exit_code, 0) << "a write of the fenced daemon was acknowledged";
  for (int i = 1; i < 5; ++i) {
    const ProgramResult r = s_.vzcfg(0, {"filter-map", "set", "fenced-" + std::to_string(i)});
    EXPECT_NE(r.exit_code, 0) << r.out;
  }
  const ProgramResult maps = s_.vzcfg(1, {"--json", "filter-map", "list"});
  ASSERT_EQ(maps.exit_code, 0) << maps.err;
  for (const std::string &name : names(maps, "name")) {
    EXPECT_EQ(name.rfind("fenced-", 0), std::string::npos) << name << " landed";
  }
  EXPECT_EQ(names(maps, "name"), (std::set<std::string>{"fm-0", "fm-1"}));
  const std::string log = s_.vzd(0).log();
  const size_t said = log.find("stepping down: the writer's term ended: ");
  ASSERT_NE(said, std::string::npos) << log;
  std::printf("fencing: the old writer said: %s\n",
              log.substr(said, log.find('\n', said) - said).c_str());
  ASSERT_EQ(s_.vzcfg(1, write_of(2)).exit_code, 0) << "the new writer writes on";

  // Standby again, it names the new writer, never itself, when it refuses.
  const std::string new_writer = "the writer is vzd pid " + std::to_string(s_.vzd(1).pid()) + " ";
  std::string after;
  for (const auto refused_from = Clock::now(); ms_since(refused_from) < 5000;) {
    EXPECT_NE(s_.vzcfg(0, {"filter-map", "set", "refused"}).exit_code, 0);
    after = s_.vzd(0).log().substr(said);
    if (after.find("refusing writes with VZD_STANDBY; " + new_writer) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(after.find("refusing writes with VZD_STANDBY; " + new_writer), std::string::npos)
      << after;
  EXPECT_EQ(after.find("the writer is vzd pid " + std::to_string(old_pid) + " "), std::string::npos)
      << after;
}

}  // namespace
}  // namespace vz::test

namespace vz::test {
namespace {

// The lease rule in the daemon: a key-pair SET whose key-file step takes
// longer than the lease (its "mv" sleeps 5 s) is a call within its bound,
// so the writer keeps its lease and the standby stays standby meanwhile.
TEST(LeaseRuleInTheDaemon, AKeyPairSetLongerThanTheLeaseKeepsTheWriter) {
  run_in_store_namespace([] {
    Supervisors s;
    std::string error;
    ASSERT_TRUE(s.start_cluster(&error)) << error;
    // The command runner looks in /oxal/bin first (the namespace's own).
    ASSERT_EQ(mkdir("/oxal/bin", 0700), 0);
    write_file("/oxal/bin/mv", "#!/bin/sh\nsleep 5\nexec /bin/mv \"$@\"\n");
    ASSERT_EQ(chmod("/oxal/bin/mv", 0700), 0);
    ASSERT_TRUE(s.start_vzd(0)) << s.vzd(0).err();
    ASSERT_TRUE(s.wait_active(0, 10000)) << s.vzd(0).log();
    ASSERT_TRUE(s.start_vzd(1)) << s.vzd(1).err();
    ASSERT_EQ(mkdir("/mnt/pss/cert-store", 0700), 0);
    write_file("/mnt/pss/cert-store/slow.key.del", "key");

    const auto start = Clock::now();
    const ProgramResult set = s.vzcfg(0, {"keypair", "set", "slow", "--key-param", "2048"});
    EXPECT_EQ(set.exit_code, 0) << set.err;
    EXPECT_GE(ms_since(start), 5000) << "the key-file step did not run its slow mv";
    EXPECT_TRUE(file_exists("/mnt/pss/cert-store/slow.key"));
    EXPECT_EQ(s.active_count(1), 0) << s.vzd(1).log();
    EXPECT_EQ(s.vzd(0).log().find("stepping down"), std::string::npos) << s.vzd(0).log();
    EXPECT_EQ(s.vzcfg(0, {"filter-map", "set", "after"}).exit_code, 0);
  });
}

}  // namespace
}  // namespace vz::test

namespace vz::test {
namespace {

// A write whose store went out to the cluster and whose answer was lost:
// the store committed, the daemon cannot know it, so it leaves the request
// unanswered and vzcfg reports the outcome as unknown (exit status 4).
TEST(UnknownOutcome, AStoreWhoseAnswerIsLostLeavesTheRequestUnanswered) {
  Supervisors s;
  std::string error;
  ASSERT_TRUE(s.start_cluster(&error)) << error;
  const std::string member = s.cluster().client_url(0);
  ReplyCutProxy proxy(std::stoi(member.substr(member.rfind(':') + 1)));
  ASSERT_TRUE(proxy.start(&error)) << error;
  const std::string endpoints =
      proxy.url() + "," + s.cluster().client_url(1) + "," + s.cluster().client_url(2);
  ASSERT_TRUE(s.start_vzd(0, {{"VZ_PLATFORM_ETCD_ENDPOINTS", endpoints}})) << s.vzd(0).err();
  ASSERT_TRUE(s.wait_active(0, 10000)) << s.vzd(0).log();
  ASSERT_EQ(s.vzcfg(0, {"filter-map", "set", "before"}).exit_code, 0);

  // A filter map's store is a request of about 540 bytes on the wire; a
  // read or a lease renewal on the kept connection is under 360.
  proxy.arm(450);
  const ProgramResult lost = s.vzcfg(0, {"filter-map", "set", "lost", "--subject", "CN=lost"});
  EXPECT_EQ(lost.exit_code, 4) << lost.err;
  EXPECT_NE(lost.err.find("unknown"), std::string::npos) << lost.err;
  EXPECT_EQ(proxy.cut(), 1);
  EXPECT_NE(s.vzd(0).log().find("left unanswered (outcome unknown)"), std::string::npos)
      << s.vzd(0).log();
  const ProgramResult shown = s.vzcfg(0, {"filter-map", "show", "lost"});
  EXPECT_EQ(shown.exit_code, 0) << "the store committed: " << shown.err << s.vzd(0).log()
                                << s.vzd(0).err();
  EXPECT_EQ(s.vzcfg(0, {"filter-map", "set", "after"}).exit_code, 0) << s.vzd(0).log();
}

}  // namespace
}  // namespace vz::test
