// etcd_pss2_test.cc: the storage service's etcd backend on a real
// three-member cluster (one per program): the contract every backend keeps
// (support/pss_contract.h), databases as key ranges of their exact URI,
// one revision per handle across a cursor's batches, the round trips of a
// walk and a lookup, the fence every write needs, an open on a named
// backend beside the cluster, and the cluster settings the backend
// refuses.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/cluster/etcd_backend.h"
#include "platform/cluster/etcd_client.h"
#include "support/etcd_cluster.h"
#include "support/pss_contract.h"
#include "support/pss_fixture.h"
#include "support/test_env.h"
#include "vzplat/pss2.h"
#include "vzplat/pss2_copy.h"
#include "vzplat/pss2_held_reads.h"
#include "vzplat/pss2_named.h"
#include "vzplat/settings.h"

namespace {

using vz::test::desc;
using vz::test::PssContract;
using vz::test::PssTest;
using vz::test::text;
using vzplat::etcd::Client;
using vzplat::etcd::KeyValue;
using vzplat::etcd::Result;

// One cluster for the program, with this process holding the fence.
class Cluster : public ::testing::Environment {
 public:
  void SetUp() override {
    cluster_ = std::make_unique<vz::test::EtcdCluster>(3);
    if (!cluster_->start(&error_)) return;
    client_ = std::make_unique<Client>(cluster_->client_config());
    if (!vz::test::take_fence(*client_, "vz/test/fence", 600, &lease_, &error_)) return;
    ready_ = true;
  }
  void TearDown() override {
    vzplat::etcd_set_fence("", 0);
    client_.reset();
    cluster_.reset();
  }
  static Cluster *get() { return instance_; }
  static void install() { instance_ = new Cluster(); }

  bool ready_ = false;
  std::string error_;
  std::unique_ptr<vz::test::EtcdCluster> cluster_;
  std::unique_ptr<Client> client_;
  int64_t lease_ = 0;

 private:
  static Cluster *instance_;
};
Cluster *Cluster::instance_ = nullptr;
[[maybe_unused]] ::testing::Environment *const g_env = [] {
  Cluster::install();
  return ::testing::AddGlobalTestEnvironment(Cluster::get());
}();

// Each test's database is a URI no other test used.
class EtcdBackend : public vz::test::PssBackend {
 public:
  void enter(std::string *path) override {
    ASSERT_TRUE(Cluster::get()->ready_) << Cluster::get()->error_;
    vz::test::use_cluster(*Cluster::get()->cluster_);
    *path = "contract-" + std::to_string(++n_) + ".db";
  }

 private:
  int n_ = 0;
};

EtcdBackend g_etcd;
// Named, so that the test names do not carry the backend's address.
INSTANTIATE_TEST_SUITE_P(Etcd, PssContract, ::testing::Values(&g_etcd),
                         [](const auto &) { return std::string("etcd"); });

class EtcdPss : public PssTest {
 protected:
  void SetUp() override {
    PssTest::SetUp();
    g_etcd.enter(&path_);
  }
  Client &raw() { return *Cluster::get()->client_; }
  std::vector<KeyValue> raw_range(const std::string &from, const std::string &to) {
    std::vector<KeyValue> out;
    int64_t rev = 0;
    bool more = false;
    EXPECT_EQ(raw().range(from, to, 0, 0, &out, &rev, &more), Result::kOk) << raw().last_error();
    return out;
  }
  pss2_hdl_t open_existing(const std::string &uri) {
    uint32_t st = 1;
    pss2_hdl_t h = open(uri, PSS2_OPEN_EXISTING, &st);
    EXPECT_EQ(st, 0u) << uri;
    return h;
  }
  std::vector<std::string> walk(pss2_hdl_t h, const std::string &from) {
    std::vector<std::string> keys;
    move2key(&h, from);
    uint32_t st = 0;
    for (std::string k = key_under_cursor(h, &st); st == 0; k = key_under_cursor(h, &st)) {
      keys.push_back(k);
      pss2_move2location(&h, 1, PSS2_LOC_NEXT, &st);
    }
    return keys;
  }
  uint64_t requests() { return vzplat::etcd_shared_client().requests(); }
};

TEST_F(EtcdPss, ADatabaseIsTheKeyRangeOfItsExactUri) {
  const std::vector<std::string> uris = {"conf.db", "conf.db2", "/mnt/pss/conf.db", "c"};
  for (const std::string &uri : uris) {
    uint32_t st = 1;
    EXPECT_EQ(open(uri, PSS2_OPEN_EXISTING, &st), nullptr) << uri;
    EXPECT_EQ(st, PSS2_ERR_NO_DB) << uri;
    pss2_hdl_t h = open(uri, PSS2_OPEN_CREATE, &st);
    ASSERT_EQ(st, 0u) << uri;
    ASSERT_EQ(put(h, "k", uri), 0u) << uri;
    ASSERT_EQ(put(h, "\xff", "last"), 0u) << uri;
  }
  for (const std::string &uri : uris) {
    pss2_hdl_t h = open_existing(uri);
    ASSERT_NE(h, nullptr);
    uint32_t st = 1;
    EXPECT_EQ(get(h, "k", &st), uri);
    // The walk sees the database's two entries, never its marker or a
    // neighbour's entries.
    EXPECT_EQ(walk(h, std::string("\x01")), (std::vector<std::string>{"k", "\xff"})) << uri;
  }
  // Stored as the layout says: prefix, length and URI; the marker apart.
  const auto raw = raw_range("vz/db/7:conf.db/", vzplat::etcd::prefix_end("vz/db/7:conf.db/"));
  ASSERT_EQ(raw.size(), 3u);
  EXPECT_EQ(raw[0].key, "vz/db/7:conf.db/ek");
  EXPECT_EQ(raw[0].value, "conf.db");
  EXPECT_EQ(raw[1].key, "vz/db/7:conf.db/e\xff");
  EXPECT_EQ(raw[2].key, "vz/db/7:conf.db/m");
  uint32_t st = 1;
  EXPECT_EQ(open(std::string(PSS2_URI_MAX + 1, 'u'), PSS2_OPEN_CREATE, &st), nullptr);
  EXPECT_EQ(st, PSS2_ERR_INVALID);
  EXPECT_EQ(open("", PSS2_OPEN_EXISTING, &st), nullptr);
  EXPECT_EQ(st, PSS2_ERR_INVALID);
}

// A handle walks the entries of one revision, across batches, whatever
// others write meanwhile; a new handle sees what they wrote.
TEST_F(EtcdPss, AHandleReadsOneRevisionAcrossItsBatches) {
  pss2_hdl_t w = create();
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) {
    char k[8];
    std::snprintf(k, sizeof k, "k%04d", i);
    keys.push_back(k);
    ASSERT_EQ(put(w, k, k), 0u);
  }
  pss2_hdl_t h = open_existing(path_);
  ASSERT_EQ(move2key(&h, "k0000"), 0u);
  pss2_hdl_t other = open_existing(path_);
  pss2_desc_t gone = desc("k0150");
  ASSERT_EQ(pss2_delete(other, &gone, 0), 0u);
  ASSERT_EQ(put(other, "k0200", "changed"), 0u);
  ASSERT_EQ(put(other, "k0100x", "new"), 0u);
  close(other);  // commits its writes
  std::vector<std::string> seen;
  uint32_t st = 0;
  while (st == 0) {
    const std::string k = key_under_cursor(h, &st);
    seen.push_back(k);
    EXPECT_EQ(text(pss2_getvalue(h, &st)), k);
    pss2_move2location(&h, 1, PSS2_LOC_NEXT, &st);
  }
  EXPECT_EQ(st, PSS2_ERR_NOT_FOUND);
  EXPECT_EQ(seen, keys);
  EXPECT_EQ(get(h, "k0150", &st), "k0150");  // a lookup, too, reads the handle's revision
  pss2_hdl_t fresh = open_existing(path_);
  EXPECT_EQ(get(fresh, "k0150", &st), "<null>");
  EXPECT_EQ(get(fresh, "k0200", &st), "changed");
  EXPECT_EQ(get(fresh, "k0100x", &st), "new");
}

// A commit holds every entry its handle read, at the revision it read it:
// once another writer changed one of them (or made a key it found absent),
// the commit applies nothing and says why; a change elsewhere lets it go.
TEST_F(EtcdPss, ACommitFailsWhenAnEntryItReadChangedSince) {
  pss2_hdl_t w = create();
  struct Case {
    const char *name;
    std::function<void(pss2_hdl_t *)> read;
    const char *changed;  // the key another handle writes meanwhile
    bool commits;
  } cases[] = {
      {"a fetched entry", [](pss2_hdl_t *h) { get(*h, "read", nullptr); }, "read", false},
      {"a key found absent", [](pss2_hdl_t *h) { get(*h, "absent", nullptr); }, "absent", false},
      {"an entry under the cursor", [](pss2_hdl_t *h) { move2key(h, "read"); }, "read", false},
      {"an entry it never read", [](pss2_hdl_t *h) { get(*h, "read", nullptr); }, "elsewhere",
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(put(w, "read", "1"), 0u);
    pss2_desc_t absent = desc("absent"), written = desc("written");
    pss2_delete(w, &absent, 0);
    pss2_delete(w, &written, 0);
    pss2_hdl_t h = open_existing(path_);
    c.read(&h);
    ASSERT_EQ(put(h, "written", "2"), 0u);
    pss2_hdl_t other = open_existing(path_);
    ASSERT_EQ(put(other, c.changed, "by another writer"), 0u);
    close(other);
    std::erase(open_, h);
    const int32_t closed = pss2_close(h);
    uint32_t st = 1;
    pss2_hdl_t after = open_existing(path_);
    if (c.commits) {
      EXPECT_EQ(closed, 0) << vzplat::etcd_last_error();
      EXPECT_EQ(get(after, "written", &st), "2");
    } else {
      EXPECT_EQ(closed, static_cast<int32_t>(PSS2_ERR_IO));
      EXPECT_NE(vzplat::etcd_last_error().find("changed since"), std::string::npos)
          << vzplat::etcd_last_error();
      EXPECT_EQ(get(after, "written", &st), "<null>");
    }
    close(after);
  }
}

// An operation that reads through one handle and writes what it made of
// it through another (the daemon's partial set) holds its reads: another
// writer's change in between fails the second handle's commit, which
// would otherwise write the stale base back over it.
TEST_F(EtcdPss, AnOperationsHeldReadsFailItsLaterCommitWhenTheyChanged) {
  pss2_hdl_t w = create();
  struct Case {
    const char *name;
    bool hold;
    const char *changed;  // the key another writer writes in between; null: none
    bool commits;
  } cases[] = {
      {"held, the entry read changed", true, "base", false},
      {"held, a key read absent now exists", true, "absent", false},
      {"held, nothing read changed", true, nullptr, true},
      {"held, another entry changed", true, "elsewhere", true},
      {"not held: the stale base lands", false, "base", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(put(w, "base", "old"), 0u);
    pss2_desc_t absent = desc("absent");
    pss2_delete(w, &absent, 0);
    if (c.hold) plat_hold_reads_begin();
    pss2_hdl_t get_side = open_existing(path_);
    uint32_t st = 1;
    get(get_side, "base", &st);
    get(get_side, "absent", &st);
    close(get_side);
    if (c.changed != nullptr) {
      pss2_hdl_t other = open_existing(path_);
      ASSERT_EQ(put(other, c.changed, "by another writer"), 0u);
      close(other);
    }
    pss2_hdl_t set_side = open_existing(path_);
    ASSERT_EQ(put(set_side, "base", "from the old base"), 0u);
    std::erase(open_, set_side);
    const int32_t closed = pss2_close(set_side);
    plat_hold_reads_end();
    pss2_hdl_t after = open_existing(path_);
    if (c.commits) {
      EXPECT_EQ(closed, 0) << vzplat::etcd_last_error();
      EXPECT_EQ(get(after, "base", &st), "from the old base");
    } else {
      EXPECT_EQ(closed, static_cast<int32_t>(PSS2_ERR_IO));
      EXPECT_NE(vzplat::etcd_last_error().find("changed since"), std::string::npos)
          << vzplat::etcd_last_error();
      EXPECT_NE(get(after, "base", &st), "from the old base");
    }
    close(after);
  }
}

// One commit stays within the cluster's limits of one transaction: a
// handle with more writes than it takes fails its close and sends nothing.
TEST_F(EtcdPss, ACommitPastTheTransactionLimitsIsRefusedWhole) {
  create();
  pss2_hdl_t h = open_existing(path_);
  for (int i = 0; i < 129; ++i) ASSERT_EQ(put(h, "k" + std::to_string(i), "v"), 0u);
  std::erase(open_, h);
  EXPECT_EQ(pss2_close(h), static_cast<int32_t>(PSS2_ERR_NOMEM));
  uint32_t st = 1;
  pss2_hdl_t after = open_existing(path_);
  EXPECT_EQ(get(after, "k0", &st), "<null>");
}

TEST_F(EtcdPss, AWalkCostsOneRoundTripPerBatch) {
  create();
  // Stored straight in the database's range, 100 to a transaction.
  const std::string prefix = "vz/db/" + std::to_string(path_.size()) + ":" + path_ + "/e";
  for (int t = 0; t < 10; ++t) {
    std::vector<vzplat::etcd::Op> puts;
    for (int i = 0; i < 100; ++i) {
      puts.push_back({vzplat::etcd::Op::kPut, prefix + "e" + std::to_string(10000 + 100 * t + i),
                      "", "v", 0, 0});
    }
    vzplat::etcd::TxnReply reply;
    ASSERT_EQ(raw().txn({}, puts, {}, &reply), Result::kOk) << raw().last_error();
  }
  pss2_hdl_t h = open_existing(path_);
  uint64_t before = requests();
  ASSERT_EQ(move2key(&h, "e"), PSS2_ERR_NOT_FOUND);
  size_t n = 1;
  uint32_t st = 0;
  while (pss2_move2location(&h, 1, PSS2_LOC_NEXT, &st) == 0) ++n;
  EXPECT_EQ(n, 1000u);
  // The seek's 2, then batches of 16, 32, ... 512: seven round trips for
  // 1000.
  EXPECT_EQ(requests() - before, 7u);
  // Seeks and lookups inside the last batch cost none.
  before = requests();
  EXPECT_EQ(move2key(&h, "e10990"), 0u);
  EXPECT_EQ(get(h, "e10995", &st), "v");
  EXPECT_EQ(get(h, "e10995x", &st), "<null>");
  EXPECT_EQ(requests() - before, 0u);
  // A lookup by a new handle of a database this process saw: one request
  // asks for the marker and fetches.
  before = requests();
  pss2_hdl_t g = open_existing(path_);
  EXPECT_EQ(get(g, "e10500", &st), "v");
  EXPECT_EQ(requests() - before, 1u);
}

// A database removed from outside (its whole range deleted) while this
// process takes it to exist: the first read or commit that reaches the
// cluster fails, nothing is written into it, and the next open says it is
// gone.
TEST_F(EtcdPss, ADatabaseRemovedFromOutsideIsNeitherReadNorWritten) {
  const std::string prefix = "vz/db/" + std::to_string(path_.size()) + ":" + path_ + "/";
  for (const bool read_first : {true, false}) {
    SCOPED_TRACE(read_first ? "read first" : "write first");
    pss2_hdl_t w = create();
    ASSERT_EQ(put(w, "k", "1"), 0u);
    pss2_hdl_t h = open_existing(path_);
    ASSERT_NE(h, nullptr);
    int64_t deleted = 0;
    ASSERT_EQ(raw().remove(prefix, vzplat::etcd::prefix_end(prefix), &deleted), Result::kOk);
    ASSERT_EQ(deleted, 2);
    uint32_t st = 0;
    if (read_first) {
      EXPECT_EQ(get(h, "k", &st), "<null>");
      EXPECT_EQ(st, PSS2_ERR_IO);
    } else {
      EXPECT_EQ(put(h, "x", "2"), 0u);  // kept for the close, whose commit fails
      std::erase(open_, h);
      EXPECT_EQ(pss2_close(h), static_cast<int32_t>(PSS2_ERR_IO));
      h = nullptr;
      EXPECT_EQ(put(w, "y", "3"), PSS2_ERR_IO);
    }
    EXPECT_NE(vzplat::etcd_last_error().find("no longer exists"), std::string::npos)
        << vzplat::etcd_last_error();
    EXPECT_TRUE(raw_range(prefix, vzplat::etcd::prefix_end(prefix)).empty());
    EXPECT_EQ(open(path_, PSS2_OPEN_EXISTING, &st), nullptr);
    EXPECT_EQ(st, PSS2_ERR_REMOVED) << "it existed: its removal is said";
    EXPECT_EQ(open(path_, PSS2_OPEN_CREATE, &st), nullptr);
    EXPECT_EQ(st, PSS2_ERR_REMOVED) << "and it is not made again empty";
    EXPECT_EQ(open(path_, PSS2_OPEN_RECREATE, &st), nullptr);
    EXPECT_EQ(st, PSS2_ERR_NO_DB) << "until it is recreated on purpose";
    if (h != nullptr) close(h);
  }
}

// Every store and delete commits only while the fence holds: once its key
// is gone (its lease revoked), nothing this process writes lands.
TEST_F(EtcdPss, WritesLandOnlyWhileTheFenceHolds) {
  pss2_hdl_t h = create();
  ASSERT_EQ(put(h, "before", "1"), 0u);
  pss2_desc_t before = desc("before");
  struct Case {
    const char *name;
    std::string key;
    int64_t revision;
  };
  std::vector<KeyValue> fence = raw_range("vz/test/fence", "");
  ASSERT_EQ(fence.size(), 1u);
  const Case cases[] = {
      {"no fence", "", 0},
      {"another create revision", "vz/test/fence", fence[0].create_revision + 1},
      {"a key that does not exist", "vz/test/none", 1},
  };
  for (const Case &c : cases) {
    vzplat::etcd_set_fence(c.key, c.revision);
    EXPECT_EQ(put(h, "after", c.name), PSS2_ERR_IO) << c.name;
    EXPECT_EQ(pss2_delete(h, &before, 0), PSS2_ERR_IO) << c.name;
    EXPECT_FALSE(vzplat::etcd_last_write_unknown()) << c.name;
  }
  // A fence of our own, then lost with its lease.
  int64_t lease = 0;
  std::string error;
  ASSERT_TRUE(vz::test::take_fence(raw(), "vz/test/fence2", 60, &lease, &error)) << error;
  ASSERT_EQ(put(h, "during", "1"), 0u);
  ASSERT_EQ(raw().lease_revoke(lease), Result::kOk);
  EXPECT_EQ(put(h, "after", "1"), PSS2_ERR_IO);
  EXPECT_EQ(pss2_delete(h, &before, 0), PSS2_ERR_IO);
  EXPECT_NE(vzplat::etcd_last_error().find("fence"), std::string::npos)
      << vzplat::etcd_last_error();
  vzplat::etcd_set_fence("vz/test/fence", fence[0].create_revision);
  const std::string p = "vz/db/" + std::to_string(path_.size()) + ":" + path_ + "/e";
  std::vector<std::string> landed;
  for (const KeyValue &kv : raw_range(p, vzplat::etcd::prefix_end(p))) landed.push_back(kv.key);
  EXPECT_EQ(landed, (std::vector<std::string>{p + "before", p + "during"}));
}

// A copy is a local LMDB file holding the entries of one revision, which
// the LMDB backend opens as a database.
TEST_F(EtcdPss, ACopyIsALocalLmdbFileOfTheEntries) {
  pss2_hdl_t h = create();
  const std::vector<std::string> keys = {std::string("\0a", 2), "b", "c\xff"};
  for (const std::string &k : keys) ASSERT_EQ(put(h, k, "v" + k), 0u);
  const std::string dest = dir_ + "/copy.db";
  EXPECT_EQ(plat_store_copy(path_.c_str(), dest.c_str()), 0u) << vzplat::etcd_last_error();
  EXPECT_EQ(plat_store_copy(path_.c_str(), dest.c_str()), PSS2_ERR_ACCESS);  // never over a file
  EXPECT_EQ(plat_store_copy("never-made.db", (dir_ + "/none.db").c_str()), PSS2_ERR_NO_DB);
  EXPECT_FALSE(vz::test::file_exists(dir_ + "/none.db"));
  EXPECT_FALSE(vz::test::file_exists(dest + "-lock"));
  ASSERT_EQ(plat_set_store("lmdb"), 0);
  pss2_hdl_t copy = open_existing(dest);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(walk(copy, std::string("\0", 1)), keys);
  uint32_t st = 1;
  EXPECT_EQ(get(copy, "b", &st), "vb");
}

// An open on a named backend (a repair's backup read while the process is
// on the cluster) reaches that backend alone: the process's setting and
// its other opens stay on the cluster.
TEST_F(EtcdPss, ANamedOpenReadsAnLmdbFileWhileTheProcessStaysOnTheCluster) {
  pss2_hdl_t h = create();
  ASSERT_EQ(put(h, "b", "on the cluster"), 0u);
  const std::string dest = dir_ + "/backup.db";
  ASSERT_EQ(plat_store_copy(path_.c_str(), dest.c_str()), 0u) << vzplat::etcd_last_error();
  ASSERT_EQ(put(h, "b", "changed since"), 0u);
  uint32_t st = 1;
  pss2_hdl_t file = plat_open_on_store("lmdb", dest.c_str(), PSS2_OPEN_EXISTING, &st);
  ASSERT_NE(file, nullptr) << st;
  EXPECT_EQ(get(file, "b", &st), "on the cluster");
  ASSERT_EQ(put(file, "c", "in the file"), 0u);
  EXPECT_EQ(pss2_close(file), 0);
  EXPECT_STREQ(plat_store(), "etcd");
  pss2_hdl_t again = open_existing(path_);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(get(again, "b", &st), "changed since");
  get(again, "c", &st);
  EXPECT_EQ(st, PSS2_ERR_NOT_FOUND);
  EXPECT_EQ(plat_open_on_store("nosuch", dest.c_str(), PSS2_OPEN_EXISTING, &st), nullptr);
  EXPECT_EQ(st, PSS2_ERR_INVALID);
}

// A child after fork reads through handles of its own; the handles it
// inherited answer PSS2_ERR_IO, and it holds no fence: its commits fail.
TEST_F(EtcdPss, AForkedChildReadsButHoldsNoFence) {
  pss2_hdl_t h = create();
  ASSERT_EQ(put(h, "k", "parent"), 0u);
  pss2_hdl_t plain = open_existing(path_);
  ASSERT_EQ(get(plain, "k", nullptr), "parent");
  const pid_t pid = fork();
  if (pid == 0) {
    uint32_t st = 1;
    int bad = 0;
    bad |= get(plain, "k", &st) != "<null>" || st != PSS2_ERR_IO ? 1 : 0;
    pss2_hdl_t mine = pss2_open(path_.c_str(), PSS2_OPEN_EXISTING, 0, 0, 0, &st);
    bad |= mine == nullptr || get(mine, "k", &st) != "parent" ? 2 : 0;
    bad |= mine == nullptr || put(mine, "k", "child") != 0 ? 4 : 0;
    bad |= mine == nullptr || pss2_close(mine) != static_cast<int32_t>(PSS2_ERR_IO) ? 8 : 0;
    _exit(bad);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(put(h, "k2", "still the writer"), 0u);
  pss2_hdl_t fresh = open_existing(path_);
  EXPECT_EQ(get(fresh, "k", nullptr), "parent");
}

TEST_F(EtcdPss, RefusesClusterSettingsItMustNotUse) {
  const vz::test::EtcdCluster &c = *Cluster::get()->cluster_;
  const std::string good = c.endpoints()[0];
  struct Case {
    const char *name;
    std::string endpoints, ca, cert, key;
  };
  const Case cases[] = {
      {"an http:// endpoint", "http://127.0.0.1:2379", c.ca(), c.client_cert(), c.client_key()},
      {"one http:// among https://", good + ",http://127.0.0.1:2379", c.ca(), c.client_cert(),
       c.client_key()},
      {"no client certificate", good, c.ca(), "", ""},
      {"a certificate of another authority", good, c.ca(), c.stranger_cert(), c.stranger_key()},
      {"no endpoint", "", c.ca(), c.client_cert(), c.client_key()},
  };
  for (const Case &k : cases) {
    ASSERT_EQ(plat_set_etcd(k.endpoints.c_str(), k.ca.c_str(), k.cert.c_str(), k.key.c_str()), 0);
    uint32_t st = 1;
    EXPECT_EQ(open(path_, PSS2_OPEN_CREATE, &st), nullptr) << k.name;
    EXPECT_EQ(st, PSS2_ERR_IO) << k.name;
    EXPECT_FALSE(vzplat::etcd_last_error().empty()) << k.name;
  }
  EXPECT_EQ(plat_set_store("nosuch"), -1);
  EXPECT_STREQ(plat_store(), "etcd");
  EXPECT_STREQ(plat_store_refusal(), "");
}

}  // namespace
