// The writer's election on a real three-member cluster: one winner per
// key, the holder named in a refusal, a standby taking over when the writer
// resigns, both sides of the lease rule (a long call within its bound and
// a loop that shows progress keep the lease; a hung loop and a call past
// its bound lose it, and another candidate wins), and the fence: a store
// of the winner lands during its term and not after it.
//
// The storage service's client takes the cluster's settings at its first
// use, so the cases run in a child process of their own that points them
// at the test's cluster.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/cluster/etcd_client.h"
#include "support/etcd_cluster.h"
#include "vzplat/election.h"
#include "vzplat/pss2.h"
#include "vzplat/settings.h"

namespace {

using vzplat::Election;
using vzplat::ElectionOptions;
using Clock = std::chrono::steady_clock;

int64_t ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

void sleep_ms(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class ElectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(cluster_.start(&error)) << error;
  }

  // Runs body in a child whose storage service uses the cluster; the test
  // fails when body failed there.
  void in_child(const std::function<void()> &body) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string endpoints;
      for (const std::string &e : cluster_.endpoints())
        endpoints += (endpoints.empty() ? "" : ",") + e;
      if (plat_set_store("etcd") != 0 ||
          plat_set_etcd(endpoints.c_str(), cluster_.ca().c_str(), cluster_.client_cert().c_str(),
                        cluster_.client_key().c_str()) != 0) {
        _exit(2);
      }
      body();
      _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed: " << status;
  }

  static ElectionOptions options(const std::string &key, const std::string &who) {
    ElectionOptions o;
    o.key = key;
    o.identity = who;
    return o;
  }

  vz::test::EtcdCluster cluster_{3};
};

TEST_F(ElectionTest, OneWinnerPerKeyAndTheStandbyTakesOverWhenTheWriterResigns) {
  in_child([] {
    Election a(options("t/one", "writer a")), b(options("t/one", "writer b"));
    std::string holder, why;
    ASSERT_TRUE(a.campaign_once(&holder, &why)) << why;
    EXPECT_TRUE(a.leading());
    EXPECT_FALSE(b.campaign_once(&holder, &why));
    EXPECT_EQ(holder, "writer a");
    EXPECT_FALSE(b.leading());

    b.start();  // campaigns while standby
    sleep_ms(500);
    EXPECT_EQ(b.next_change().kind, Election::Change::kNone) << "b won while a held the key";
    const auto resigned = Clock::now();
    a.resign();
    EXPECT_EQ(a.next_change().kind, Election::Change::kLost);
    Election::Change won;
    while (ms_since(resigned) < 3000 && (won = b.next_change()).kind == Election::Change::kNone) {
      b.progress();
      sleep_ms(20);
    }
    EXPECT_EQ(won.kind, Election::Change::kWon);
    EXPECT_GT(won.create_revision, 0);
    EXPECT_LT(ms_since(resigned), 1000) << "a standby looks at the key every 200 ms";
  });
}

// The holder's name is the election key's value, which anyone who may
// write the key chooses: a forged log line or a terminal's escape sequence
// in it reaches the logs escaped.
TEST_F(ElectionTest, TheHolderReadFromTheKeyIsShownEscaped) {
  in_child([this] {
    vzplat::etcd::Client raw(cluster_.client_config());
    const std::string forged = "x\nvzd: active: this daemon is the writer\x1b[31m";
    ASSERT_EQ(raw.put("t/forged", forged, 0, nullptr), vzplat::etcd::Result::kOk)
        << raw.last_error();
    Election b(options("t/forged", "writer b"));
    std::string holder, why;
    EXPECT_FALSE(b.campaign_once(&holder, &why)) << why;
    EXPECT_EQ(holder, "x\\x0avzd: active: this daemon is the writer\\x1b[31m");
  });
}

// Each row holds the lease for a while without the loop's progress unless
// it says so; the rows run at once, each on its own key.
struct LeaseCase {
  const char *name;
  int64_t call_bound_ms;  // 0: no call in progress
  bool loop_turns;        // progress() every 100 ms
  bool keeps;             // still leading after the hold
  const char *why;        // the reason of a lost term, in part
};

constexpr LeaseCase kLeaseCases[] = {
    {"a loop that turns keeps it", 0, true, true, ""},
    {"a long call within its bound keeps it", 10000, false, true, ""},
    {"a hung loop loses it", 0, false, false, "made no progress"},
    {"a call past its bound loses it", 1000, false, false, "past its bound"},
};

TEST_F(ElectionTest, TheLeaseLivesOnlyWhileTheOwnerShowsProgress) {
  in_child([] {
    constexpr int64_t kHoldMs = 4500;  // more than twice the lease
    std::vector<std::thread> runs;
    for (const LeaseCase &c : kLeaseCases) {
      runs.emplace_back([&c] {
        const std::string key = std::string("t/lease/") + c.name;
        Election owner(options(key, "owner")), rival(options(key, "rival"));
        std::string holder, why;
        ASSERT_TRUE(owner.campaign_once(&holder, &why)) << c.name << ": " << why;
        {
          std::unique_ptr<Election::CallGuard> call;
          if (c.call_bound_ms > 0)
            call = std::make_unique<Election::CallGuard>(&owner, c.call_bound_ms);
          const auto start = Clock::now();
          while (ms_since(start) < kHoldMs) {
            if (c.loop_turns) owner.progress();
            sleep_ms(100);
          }
          EXPECT_EQ(owner.leading(), c.keeps) << c.name;
          EXPECT_EQ(rival.campaign_once(&holder, &why), !c.keeps) << c.name << ": " << holder;
          if (c.keeps) {
            EXPECT_EQ(holder, "owner") << c.name;
          }
        }
        const Election::Change change = owner.next_change();
        if (c.keeps) {
          EXPECT_EQ(change.kind, Election::Change::kNone) << c.name;
        } else {
          EXPECT_EQ(change.kind, Election::Change::kLost) << c.name;
          EXPECT_NE(change.why.find(c.why), std::string::npos) << c.name << ": " << change.why;
        }
      });
    }
    for (auto &t : runs) t.join();
  });
}

// A store is one entry of a database through the storage service.
uint32_t store_one(const char *uri, const std::string &key) {
  uint32_t status = 0;
  pss2_hdl_t db = pss2_open(uri, PSS2_OPEN_CREATE, 0600, 0, 0, &status);
  if (db == nullptr) return status;
  std::string value = "v";
  pss2_desc_t k{const_cast<char *>(key.data()), static_cast<uint32_t>(key.size())};
  pss2_desc_t v{value.data(), static_cast<uint32_t>(value.size())};
  status = pss2_store(db, &k, &v);
  pss2_close(db);
  return status;
}

bool present(const char *uri, const std::string &key) {
  uint32_t status = 0;
  pss2_hdl_t db = pss2_open(uri, PSS2_OPEN_EXISTING, 0, 0, 0, &status);
  if (db == nullptr) return false;
  pss2_desc_t k{const_cast<char *>(key.data()), static_cast<uint32_t>(key.size())};
  const bool found = pss2_fetch(db, &k, &status) != nullptr;
  pss2_close(db);
  return found;
}

TEST_F(ElectionTest, AStoreLandsDuringTheTermAndNotAfterIt) {
  in_child([] {
    Election owner(options(vzplat::election_key("fence.db"), "owner"));
    std::string holder, why;
    ASSERT_TRUE(owner.campaign_once(&holder, &why)) << why;
    ASSERT_EQ(store_one("fence.db", "during"), 0u);
    // The loop hangs: the lease runs out, and so does the term.
    const auto start = Clock::now();
    while (owner.leading() && ms_since(start) < 6000) sleep_ms(50);
    ASSERT_FALSE(owner.leading());
    EXPECT_EQ(store_one("fence.db", "after"), PSS2_ERR_IO);
    EXPECT_EQ(owner.next_change().kind, Election::Change::kLost);
    EXPECT_TRUE(present("fence.db", "during"));
    EXPECT_FALSE(present("fence.db", "after"));
  });
}

// The key changed from outside: a writer whose key is deleted or replaced
// ends its term at its next renewal and says why; a key without a lease is
// reported, then cleared once it has stood for its bound, and the next
// campaign wins.
TEST_F(ElectionTest, AKeyChangedFromOutsideEndsTheTermAndOneWithoutALeaseIsCleared) {
  struct Case {
    const char *key, *change, *why;
  } cases[] = {
      {"t/deleted", "del t/deleted", "was deleted from outside"},
      {"t/replaced", "put t/replaced by-hand", "was replaced from outside"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    in_child([&] {
      Election a(options(c.key, "writer a"));
      std::string holder, why, out;
      ASSERT_TRUE(a.campaign_once(&holder, &why)) << why;
      ASSERT_TRUE(cluster_.etcdctl(c.change, &out)) << out;
      const auto changed = Clock::now();
      Election::Change lost;
      while (ms_since(changed) < 3000 && (lost = a.next_change()).kind == Election::Change::kNone) {
        a.progress();
        sleep_ms(20);
      }
      EXPECT_EQ(lost.kind, Election::Change::kLost);
      EXPECT_NE(lost.why.find(c.why), std::string::npos) << lost.why;
      EXPECT_LT(ms_since(changed), 1500) << "a writer looks at its key at every renewal";
    });
  }
  in_child([&] {
    std::string out;
    ASSERT_TRUE(cluster_.etcdctl("put t/stray by-hand", &out)) << out;
    ElectionOptions o = options("t/stray", "writer b");
    o.stray_bound_ms = 1000;
    Election b(o);
    std::string holder, why;
    EXPECT_FALSE(b.campaign_once(&holder, &why));
    EXPECT_NE(why.find("has no lease"), std::string::npos) << why;
    b.start();
    const auto put_at = Clock::now();
    Election::Change won;
    while (ms_since(put_at) < 4000 && (won = b.next_change()).kind == Election::Change::kNone) {
      b.progress();
      sleep_ms(20);
    }
    EXPECT_EQ(won.kind, Election::Change::kWon) << b.campaign_failure();
  });
}

// Losing only the cluster's leader, its quorum intact, keeps the writer's
// term: no renewal is answered until a new leader is elected, which
// extends every lease, so only the cluster's answer may end the term.
// Run with etcd's own timings (a 1 s election time-out), under which an
// election can outlast the 2 s lease.
TEST(ElectionLeaderLoss, LosingOnlyTheLeaderKeepsTheWritersTerm) {
  vz::test::EtcdCluster cluster(3);
  cluster.set_timings(100, 1000);
  std::string error;
  ASSERT_TRUE(cluster.start(&error)) << error;
  ASSERT_TRUE(cluster.move_leader(1, &error)) << error;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string endpoints;
    for (const std::string &e : cluster.endpoints())
      endpoints += (endpoints.empty() ? "" : ",") + e;
    if (plat_set_store("etcd") != 0 ||
        plat_set_etcd(endpoints.c_str(), cluster.ca().c_str(), cluster.client_cert().c_str(),
                      cluster.client_key().c_str()) != 0) {
      _exit(2);
    }
    ElectionOptions o;
    o.key = "t/leader-loss";
    o.identity = "writer a";
    Election a(o);
    std::string holder, why;
    if (!a.campaign_once(&holder, &why)) _exit(3);
    ::kill(cluster.pid(1), SIGKILL);  // the leader, and only it
    const auto killed = Clock::now();
    while (ms_since(killed) < 6000) {
      if (a.next_change().kind == Election::Change::kLost) _exit(4);
      a.progress();
      sleep_ms(20);
    }
    _exit(a.leading() ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "exit " << WEXITSTATUS(status) << " (4: the term ended with the leader's loss)";
}

}  // namespace
