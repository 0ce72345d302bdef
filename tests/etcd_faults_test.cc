// etcd_faults_test.cc: the storage service's etcd backend while its
// cluster suffers: a member lost and restored (the first endpoint, the one
// "of this machine"), a majority lost (writes fail with PSS2_ERR_IO within
// the client's bound, reads say what a member has), a cluster that stops
// answering after a write went out (an unknown outcome), and one member's
// disk full. Each test starts its own three members.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/cluster/etcd_backend.h"
#include "platform/cluster/etcd_client.h"
#include "support/etcd_cluster.h"
#include "support/pss_fixture.h"
#include "support/test_env.h"
#include "vzplat/election.h"
#include "vzplat/pss2.h"
#include "vzplat/settings.h"

namespace {

using vz::test::desc;
using vz::test::PssTest;
using vzplat::etcd::Client;
using vzplat::etcd::KeyValue;
using vzplat::etcd::Result;
using Clock = std::chrono::steady_clock;

class EtcdFaults : public PssTest {
 protected:
  // Starts the cluster (member i's data in data_dir when given), points
  // the storage service at it and takes the fence.
  void start(const std::string &data_dir_2 = "") {
    cluster_ = std::make_unique<vz::test::EtcdCluster>(3);
    if (!data_dir_2.empty()) cluster_->set_data_dir(2, data_dir_2);
    std::string error;
    ASSERT_TRUE(cluster_->start(&error)) << error;
    raw_ = std::make_unique<Client>(cluster_->client_config(1));
    ASSERT_TRUE(vz::test::take_fence(*raw_, "vz/test/fence", 600, &lease_, &error)) << error;
    vz::test::use_cluster(*cluster_);
    path_ = "conf.db";
    h_ = create();
  }
  void TearDown() override {
    PssTest::TearDown();
    vzplat::etcd_set_fence("", 0);
    raw_.reset();
    cluster_.reset();
  }
  // What member i alone has applied of the database's entry key.
  std::string on_member(int i, const std::string &key) {
    vzplat::etcd::Config c = cluster_->client_config(i, 2000);
    c.endpoints.resize(1);
    Client one(c);
    std::vector<KeyValue> kvs;
    int64_t rev = 0;
    bool more = false;
    const Result r = one.range("vz/db/7:conf.db/e" + key, "", 0, 1, &kvs, &rev, &more, true);
    if (r != Result::kOk) return "<" + std::string(vzplat::etcd::result_name(r)) + ">";
    return kvs.empty() ? "<none>" : kvs[0].value;
  }
  std::string fresh_get(const std::string &key, uint32_t *st) {
    pss2_hdl_t h = open(path_, PSS2_OPEN_EXISTING, st);
    if (h == nullptr) return "<no handle>";
    return get(h, key, st);
  }

  std::unique_ptr<vz::test::EtcdCluster> cluster_;
  std::unique_ptr<Client> raw_;
  int64_t lease_ = 0;
  pss2_hdl_t h_ = nullptr;
};

TEST_F(EtcdFaults, AMemberLostAndRestoredCatchesUp) {
  start();
  ASSERT_EQ(put(h_, "a", "1"), 0u);
  cluster_->kill_member(0);  // the local member: the others still form a quorum
  // Should it have led, the others elect a leader first (a write meanwhile
  // may time out, its outcome unknown); and a write sent before the client
  // saw its connection end (it looks every 100 ms) has an unknown outcome
  // too. From then on every write commits.
  ASSERT_TRUE(cluster_->wait_quorum(10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const char *k : {"b", "c", "d"}) EXPECT_EQ(put(h_, k, k), 0u) << vzplat::etcd_last_error();
  uint32_t st = 1;
  EXPECT_EQ(fresh_get("c", &st), "c");
  std::string error;
  ASSERT_TRUE(cluster_->restart_member(0, &error)) << error;
  EXPECT_EQ(on_member(0, "a"), "1");
  EXPECT_EQ(on_member(0, "d"), "d");
  EXPECT_EQ(put(h_, "e", "e"), 0u);
  EXPECT_EQ(fresh_get("e", &st), "e");
}

// Without a quorum no write commits: each fails with PSS2_ERR_IO within the
// client's bound (2 s), while a reading handle gets what the surviving
// member has. A write the surviving member took into its log before it
// found itself alone timed out: its outcome is unknown, and it may commit
// once a quorum is back; a write refused outright never lands.
TEST_F(EtcdFaults, AMajorityLostFailsWritesAndReadsWhatAMemberHas) {
  start();
  ASSERT_EQ(put(h_, "a", "1"), 0u);
  cluster_->kill_member(1);
  cluster_->kill_member(2);
  bool unknown[3] = {};
  for (int i = 0; i < 3; ++i) {
    const auto t0 = Clock::now();
    pss2_desc_t a = desc("a");
    const uint32_t s = i == 0   ? put(h_, "b", "lost")
                       : i == 1 ? put(h_, "a", "lost")
                                : pss2_delete(h_, &a, 0);
    EXPECT_EQ(s, PSS2_ERR_IO) << i;
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5)) << i;
    EXPECT_FALSE(vzplat::etcd_last_error().empty());
    unknown[i] = vzplat::etcd_last_write_unknown();
  }
  uint32_t st = 1;
  const vzplat::ReadCounts before = vzplat::cluster_read_counts();
  EXPECT_EQ(fresh_get("a", &st), "1");
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(fresh_get("b", &st), "<null>");
  EXPECT_EQ(st, PSS2_ERR_NOT_FOUND);
  EXPECT_EQ(vzplat::cluster_read_counts().without_quorum - before.without_quorum, 2u)
      << "each read without a quorum is counted";
  std::string error;
  ASSERT_TRUE(cluster_->restart_member(1, &error)) << error;
  EXPECT_EQ(put(h_, "c", "3"), 0u) << vzplat::etcd_last_error();
  const vzplat::ReadCounts healed = vzplat::cluster_read_counts();
  fresh_get("c", &st);
  EXPECT_EQ(vzplat::cluster_read_counts().with_quorum - healed.with_quorum, 1u);
  EXPECT_EQ(vzplat::cluster_read_counts().without_quorum, healed.without_quorum);
  const std::string b = fresh_get("b", &st);
  EXPECT_TRUE(b == "<null>" || (unknown[0] && b == "lost")) << b;
  const std::string a = fresh_get("a", &st);
  EXPECT_TRUE(a == "1" || (unknown[1] && a == "lost") || (unknown[2] && a == "<null>")) << a;
}

// A write sent to a cluster that then stops answering may have committed:
// PSS2_ERR_IO, and the thread's last write is marked unknown.
TEST_F(EtcdFaults, AWriteWithNoReplyIsAnUnknownOutcome) {
  start();
  ASSERT_EQ(put(h_, "a", "1"), 0u);  // the connection is kept
  EXPECT_FALSE(vzplat::etcd_last_write_unknown());
  for (int i = 0; i < 3; ++i) cluster_->pause_member(i);
  EXPECT_EQ(put(h_, "b", "2"), PSS2_ERR_IO);
  EXPECT_TRUE(vzplat::etcd_last_write_unknown()) << vzplat::etcd_last_error();
  for (int i = 0; i < 3; ++i) cluster_->resume_member(i);
  ASSERT_TRUE(cluster_->wait_quorum(10000));
  EXPECT_EQ(put(h_, "c", "3"), 0u) << vzplat::etcd_last_error();
  EXPECT_FALSE(vzplat::etcd_last_write_unknown());
}

// One member's data directory on a small file system that fills up: the
// other two keep committing (should the full member lead, it ends when it
// cannot write its log, and a write in flight then may fail once while the
// others elect a leader), and the member catches up once it has room and is
// started again.
TEST_F(EtcdFaults, OneMembersDiskFull) {
  vz::test::run_in_store_namespace([&] {
    const std::string fs = dir_ + "/m2fs";
    ASSERT_EQ(mkdir(fs.c_str(), 0700), 0);
    // Room for two of the member's preallocated log files (64 MiB each) and
    // its database.
    ASSERT_EQ(mount("vz-etcd", fs.c_str(), "tmpfs", 0, "size=160m,mode=0700"), 0)
        << strerror(errno);
    // The members stop, and their directory goes, however the body ends:
    // the child that runs it leaves without the fixture's tear-down.
    struct Cleanup {
      std::unique_ptr<vz::test::EtcdCluster> &cluster;
      ~Cleanup() { cluster.reset(); }
    } cleanup{cluster_};
    start(fs + "/data");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const std::string filler = fs + "/filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(1 << 16, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, "f", 1) > 0) {
    }
    ::close(fd);
    const std::string big(64 << 10, 'v');
    int failed = 0;
    for (int i = 0; i < 40; ++i) {
      uint32_t s = put(h_, "k" + std::to_string(i), big);
      if (s != 0) {
        ++failed;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        s = put(h_, "k" + std::to_string(i), big);
      }
      ASSERT_EQ(s, 0u) << i << ": " << vzplat::etcd_last_error();
    }
    EXPECT_LE(failed, 1);
    // The member met the full disk (its database's commit failed).
    for (int i = 0; i < 50 && cluster_->log(2).find("no space left") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(cluster_->log(2).find("no space left on device"), std::string::npos);
    uint32_t st = 1;
    EXPECT_EQ(fresh_get("k39", &st), big);
    ASSERT_EQ(unlink(filler.c_str()), 0);
    std::string error;
    ASSERT_TRUE(cluster_->restart_member(2, &error)) << error;
    EXPECT_EQ(on_member(2, "k39"), big);
    cluster_.reset();
    // The namespace, and the file system with it, ends with this process:
    // a reference that outlives the members for a moment (seen once under
    // a heavy parallel load) only makes the unmount lazy.
    if (umount(fs.c_str()) != 0) {
      EXPECT_EQ(umount2(fs.c_str(), MNT_DETACH), 0) << strerror(errno);
    }
  });
}

}  // namespace
