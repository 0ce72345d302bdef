// platform_pss2_test.cc: the stand-in storage service: key order, cursor
// rules, URIs, files on disk, fault injection, map growth, durability
// across a killed writer, the crash point after the Nth write, several
// processes and threads on one database, fork, close-on-exec descriptors,
// and what the service keeps of creating opens and of removed files.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.h"
#include "vzplat/faults.h"
#include "vzplat/pss2.h"
#include "vzplat/settings.h"

namespace {

using vz::test::file_exists;
using vz::test::read_file;
using vz::test::write_file;

pss2_desc_t desc(const std::string &s) {
  return pss2_desc_t{const_cast<char *>(s.data()), static_cast<uint32_t>(s.size())};
}
// For literals, which outlive the descriptor.
pss2_desc_t desc(const char *s) {
  return pss2_desc_t{const_cast<char *>(s), static_cast<uint32_t>(std::strlen(s))};
}

std::string text(const pss2_desc_t *d) {
  return d == nullptr ? std::string("<null>")
                      : std::string(static_cast<const char *>(d->ptr), d->len);
}

class PssTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat_reset();
    dir_ = vz::test::make_temp_dir("vz-pss");
    ASSERT_EQ(0, plat_set_data_dir(dir_.c_str()));
    path_ = dir_ + "/db";
  }
  void TearDown() override {
    for (pss2_hdl_t h : open_) pss2_close(h);
    plat_reset();
    vz::test::remove_tree(dir_);
  }

  pss2_hdl_t open(const std::string &uri, uint32_t flags, uint32_t *status) {
    pss2_hdl_t h = pss2_open(uri.c_str(), flags, 299, 0, 0, status);
    if (h != nullptr) open_.push_back(h);
    return h;
  }
  pss2_hdl_t create() {
    uint32_t st = 1;
    pss2_hdl_t h = open(path_, PSS2_OPEN_CREATE, &st);
    EXPECT_EQ(0u, st);
    EXPECT_NE(nullptr, h);
    return h;
  }
  void close(pss2_hdl_t h) {
    std::erase(open_, h);
    EXPECT_EQ(0, pss2_close(h));
  }

 public:
  static uint32_t put(pss2_hdl_t h, const std::string &k, const std::string &v) {
    pss2_desc_t kd = desc(k), vd = desc(v);
    return pss2_store(h, &kd, &vd);
  }
  static std::string get(pss2_hdl_t h, const std::string &k, uint32_t *st) {
    pss2_desc_t kd = desc(k);
    return text(pss2_fetch(h, &kd, st));
  }
  static uint32_t move2key(pss2_hdl_t *h, const std::string &k) {
    pss2_desc_t kd = desc(k);
    uint32_t st = 1;
    EXPECT_EQ(pss2_move2key(h, 1, &kd, &st), st);
    return st;
  }
  static std::string key_under_cursor(pss2_hdl_t h, uint32_t *st) {
    return text(pss2_getkey(h, st));
  }

 protected:
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    DIR *d = opendir(dir_.c_str());
    while (dirent *e = d ? readdir(d) : nullptr) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        out.emplace_back(e->d_name);
      }
    }
    if (d) closedir(d);
    return out;
  }

  std::string dir_;
  std::string path_;
  std::vector<pss2_hdl_t> open_;
};

TEST_F(PssTest, KeysWalkInUnsignedByteOrderShorterPrefixFirst) {
  pss2_hdl_t h = create();
  const std::vector<std::string> sorted = {std::string("\x00\x01", 2),
                                           std::string("\x00\x01\x00", 3),
                                           "\x01",
                                           "\x7f\xff",
                                           "\x80",
                                           std::string("\x80\x00", 2),
                                           "\xff"};
  for (size_t i = sorted.size(); i-- > 0;) ASSERT_EQ(0u, put(h, sorted[i], "v" + sorted[i]));

  uint32_t st = 1;
  ASSERT_EQ(0u, move2key(&h, sorted[0]));
  std::vector<std::string> walked;
  for (std::string k = key_under_cursor(h, &st); st == 0; k = key_under_cursor(h, &st)) {
    walked.push_back(k);
    EXPECT_EQ("v" + k, text(pss2_getvalue(h, &st)));
    EXPECT_EQ(pss2_move2location(&h, 1, PSS2_LOC_NEXT, &st), st);
    if (st != 0) {
      EXPECT_EQ(PSS2_ERR_NOT_FOUND, st);
      break;
    }
  }
  EXPECT_EQ(sorted, walked);
  EXPECT_EQ("<null>", key_under_cursor(h, &st));
  EXPECT_EQ(PSS2_ERR_NO_CURSOR, st);
  // With no key under the cursor, stepping stays at the end.
  EXPECT_EQ(PSS2_ERR_NOT_FOUND, pss2_move2location(&h, 1, PSS2_LOC_NEXT, &st));
  EXPECT_EQ(nullptr, pss2_getvalue(h, &st));
  EXPECT_EQ(PSS2_ERR_NO_CURSOR, st);
}

TEST_F(PssTest, Move2KeyRestsOnTheKeyOrTheFollowingOneOrNone) {
  pss2_hdl_t h = create();
  ASSERT_EQ(0u, put(h, "b", "1"));
  ASSERT_EQ(0u, put(h, "d", "2"));
  uint32_t st = 1;
  struct Case {
    const char *sought;
    uint32_t status;
    const char *under_cursor;
  } cases[] = {{"b", 0, "b"},
               {"a", PSS2_ERR_NOT_FOUND, "b"},
               {"bb", PSS2_ERR_NOT_FOUND, "d"},
               {"c", PSS2_ERR_NOT_FOUND, "d"},
               {"d", 0, "d"},
               {"e", PSS2_ERR_NOT_FOUND, "<null>"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sought);
    EXPECT_EQ(c.status, move2key(&h, c.sought));
    EXPECT_EQ(c.under_cursor, key_under_cursor(h, &st));
  }
  // Stepping from a key that was deleted meanwhile lands on the one after it.
  ASSERT_EQ(0u, move2key(&h, "b"));
  pss2_desc_t b = desc("b");
  ASSERT_EQ(0u, pss2_delete(h, &b, 1));
  EXPECT_EQ(nullptr, pss2_getvalue(h, &st));
  EXPECT_EQ(PSS2_ERR_NOT_FOUND, st);
  EXPECT_EQ(0u, pss2_move2location(&h, 1, PSS2_LOC_NEXT, &st));
  EXPECT_EQ("d", key_under_cursor(h, &st));
  EXPECT_EQ(PSS2_ERR_INVALID, pss2_move2location(&h, 1, 4, &st));
}

TEST_F(PssTest, StoreReplacesDeleteReportsMissingKeys) {
  pss2_hdl_t h = create();
  uint32_t st = 1;
  ASSERT_EQ(0u, put(h, "k", "first"));
  ASSERT_EQ(0u, put(h, "k", "second, longer"));
  EXPECT_EQ("second, longer", get(h, "k", &st));
  EXPECT_EQ(0u, st);
  ASSERT_EQ(0u, put(h, "empty", ""));
  EXPECT_EQ("", get(h, "empty", &st));
  EXPECT_EQ(0u, st);

  pss2_desc_t k = desc("k");
  EXPECT_EQ(0u, pss2_delete(h, &k, 1));
  EXPECT_EQ(PSS2_ERR_NOT_FOUND, pss2_delete(h, &k, 1));
  EXPECT_EQ("<null>", get(h, "k", &st));
  EXPECT_EQ(PSS2_ERR_NOT_FOUND, st);

  const std::string too_long(PSS2_KEY_MAX + 1, 'x');
  EXPECT_EQ(PSS2_ERR_INVALID, put(h, too_long, "v"));
  EXPECT_EQ(0u, put(h, std::string(PSS2_KEY_MAX, 'x'), "v"));
  EXPECT_EQ(PSS2_ERR_INVALID, put(h, "", "v"));
  EXPECT_EQ(PSS2_ERR_INVALID, pss2_store(nullptr, &k, &k));
}

// What a handle hands out is its own until its next call: writes through
// another handle leave it as it was.
TEST_F(PssTest, ReturnedMemoryOutlivesOtherHandlesWrites) {
  pss2_hdl_t h = create();
  uint32_t st = 1;
  pss2_hdl_t other = open(path_, PSS2_OPEN_EXISTING, &st);
  ASSERT_NE(nullptr, other);
  ASSERT_EQ(0u, put(h, "k", "original"));
  pss2_desc_t k = desc("k");
  pss2_desc_t *v = pss2_fetch(h, &k, &st);
  ASSERT_EQ(0u, st);
  ASSERT_EQ(0u, put(other, "k", "replaced by another handle"));
  ASSERT_EQ(0u, pss2_delete(other, &k, 1));
  EXPECT_EQ("original", text(v));
  ASSERT_EQ(0u, put(h, "k", "original"));
  ASSERT_EQ(0u, move2key(&h, "k"));
  pss2_desc_t *key = pss2_getkey(h, &st);
  ASSERT_EQ(0u, put(other, "j", "a key before it"));
  ASSERT_EQ(0u, pss2_delete(other, &k, 1));
  EXPECT_EQ("k", text(key));
}

TEST_F(PssTest, BadUrisAreRejectedAndCreateNothing) {
  uint32_t st = 0;
  struct Case {
    std::string uri;
    uint32_t status;
  } cases[] = {{"", PSS2_ERR_INVALID},
               {std::string(PSS2_URI_MAX + 1, 'a'), PSS2_ERR_INVALID},
               {"sub/name", PSS2_ERR_INVALID},
               {".", PSS2_ERR_INVALID},
               {"..", PSS2_ERR_INVALID},
               {dir_ + "/", PSS2_ERR_INVALID},
               {dir_ + "/missing-dir/db", PSS2_ERR_ACCESS},
               {dir_, PSS2_ERR_CORRUPT}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.uri);
    st = 0;
    EXPECT_EQ(nullptr, open(c.uri, PSS2_OPEN_CREATE, &st));
    EXPECT_EQ(c.status, st);
  }
  EXPECT_EQ(nullptr, pss2_open(nullptr, PSS2_OPEN_CREATE, 299, 0, 0, &st));
  EXPECT_EQ(PSS2_ERR_INVALID, st);
  EXPECT_EQ(nullptr, open(path_, 7, &st));
  EXPECT_EQ(PSS2_ERR_INVALID, st);
  EXPECT_TRUE(entries().empty());

  // The lock file "<name>-lock" must fit a file name too.
  EXPECT_EQ(nullptr, open(std::string(PSS2_URI_MAX, 'n'), PSS2_OPEN_CREATE, &st));
  EXPECT_EQ(PSS2_ERR_INVALID, st);
  EXPECT_TRUE(entries().empty());

  // A relative name is a file of the data directory.
  const std::string longest(250, 'n');
  ASSERT_NE(nullptr, open(longest, PSS2_OPEN_CREATE, &st));
  EXPECT_TRUE(file_exists(dir_ + "/" + longest));
  ASSERT_NE(nullptr, open("conf", PSS2_OPEN_CREATE, &st));
  EXPECT_TRUE(file_exists(dir_ + "/conf"));
  EXPECT_TRUE(file_exists(dir_ + "/conf-lock"));
}

TEST_F(PssTest, OpenExistingOnlyNeverCreates) {
  uint32_t st = 0;
  EXPECT_EQ(nullptr, open(path_, PSS2_OPEN_EXISTING, &st));
  EXPECT_EQ(PSS2_ERR_NO_DB, st);
  EXPECT_TRUE(entries().empty());

  pss2_hdl_t h = create();
  ASSERT_EQ(0u, put(h, "k", "v"));
  close(h);
  plat_reset();  // the environment is opened afresh
  ASSERT_EQ(0, plat_set_data_dir(dir_.c_str()));
  h = open(path_, PSS2_OPEN_EXISTING, &st);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ("v", get(h, "k", &st));
}

// The live counts see a handle until it is released and an environment
// until its file is found gone and its last handle goes.
TEST_F(PssTest, LiveCountsFollowHandlesAndEnvironments) {
  const auto live = [] {
    unsigned handles = 0, envs = 0;
    plat_storage_live(&handles, &envs);
    return std::pair<unsigned, unsigned>(handles, envs);
  };
  const auto [handles0, envs0] = live();
  close(create());
  const auto [handles1, envs1] = live();
  EXPECT_EQ(handles0 + 1, handles1);  // the service keeps the creating open's handle
  EXPECT_EQ(envs0 + 1, envs1);

  uint32_t st = 0;
  pss2_hdl_t h = open(path_, PSS2_OPEN_EXISTING, &st);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(std::make_pair(handles1 + 1, envs1), live());
  ASSERT_EQ(0, unlink(path_.c_str()));
  close(h);
  ASSERT_EQ(nullptr, open(path_, PSS2_OPEN_EXISTING, &st));
  EXPECT_EQ(std::make_pair(handles1, envs0), live());
}

TEST_F(PssTest, FilesThatAreNoDatabaseAreReportedAndLeftIntact) {
  std::string garbage(20000, '\0');
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 131 + 7);
  struct Case {
    const char *name;
    std::string content;
    uint32_t flags;
  } cases[] = {{"garbage", garbage, PSS2_OPEN_EXISTING},
               {"garbage", garbage, PSS2_OPEN_CREATE},
               {"tiny", "abc", PSS2_OPEN_EXISTING},
               {"tiny", "abc", PSS2_OPEN_CREATE},
               {"empty", "", PSS2_OPEN_EXISTING}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(c.flags));
    const std::string path = dir_ + "/" + c.name;
    write_file(path, c.content);
    uint32_t st = 0;
    EXPECT_EQ(nullptr, open(path, c.flags, &st));
    EXPECT_EQ(PSS2_ERR_CORRUPT, st);
    EXPECT_EQ(c.content, read_file(path));
    EXPECT_FALSE(file_exists(path + "-lock"));
  }
  // An empty file holds nothing to lose: a creating open makes it a database.
  uint32_t st = 1;
  pss2_hdl_t h = open(dir_ + "/empty", PSS2_OPEN_CREATE, &st);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(0u, put(h, "k", "v"));
}

TEST_F(PssTest, FilesAreCreatedOwnerOnlyUnderAZeroMask) {
  const mode_t saved = umask(0);
  pss2_hdl_t h = create();
  umask(saved);
  ASSERT_NE(nullptr, h);
  for (const std::string &p : {path_, path_ + "-lock"}) {
    struct stat st;
    ASSERT_EQ(0, stat(p.c_str(), &st)) << p;
    EXPECT_EQ(0600u, st.st_mode & 07777) << p;
  }
}

TEST_F(PssTest, InjectedFaultFailsOnlyTheNthCall) {
  pss2_hdl_t h = create();
  ASSERT_EQ(0, plat_fault_inject("pss2_store", 2, PSS2_ERR_IO));
  EXPECT_EQ(0u, put(h, "a", "1"));
  EXPECT_EQ(PSS2_ERR_IO, put(h, "b", "2"));
  EXPECT_EQ(0u, put(h, "c", "3"));
  EXPECT_EQ(3u, plat_call_count("pss2_store"));
  uint32_t st = 1;
  EXPECT_EQ("<null>", get(h, "b", &st));  // the failed call stored nothing
  EXPECT_EQ(PSS2_ERR_NOT_FOUND, st);

  ASSERT_EQ(0, plat_fault_inject("pss2_fetch", 1, PSS2_ERR_NOMEM));
  EXPECT_EQ("<null>", get(h, "a", &st));
  EXPECT_EQ(PSS2_ERR_NOMEM, st);
  EXPECT_EQ("1", get(h, "a", &st));

  ASSERT_EQ(0, plat_fault_inject("pss2_open", 1, PSS2_ERR_ACCESS));
  EXPECT_EQ(nullptr, open(path_, PSS2_OPEN_CREATE, &st));
  EXPECT_EQ(PSS2_ERR_ACCESS, st);

  ASSERT_EQ(0, plat_fault_inject("pss2_close", 1, PSS2_ERR_IO));
  EXPECT_EQ(static_cast<int32_t>(PSS2_ERR_IO), pss2_close(h));
  EXPECT_EQ(-1, plat_fault_inject("pss2_unknown", 1, 1));
  plat_fault_clear();
  EXPECT_EQ(0u, plat_call_count("pss2_store"));
}

// Stores total bytes in values of chunk bytes under keys "<prefix><i>".
void store_many(pss2_hdl_t h, const std::string &prefix, size_t total, size_t chunk) {
  for (size_t i = 0; i * chunk < total; ++i) {
    const std::string value(chunk, static_cast<char>('a' + i % 26));
    ASSERT_EQ(0u, PssTest::put(h, prefix + std::to_string(i), value)) << i;
  }
}

void expect_many(pss2_hdl_t h, const std::string &prefix, size_t total, size_t chunk) {
  for (size_t i = 0; i * chunk < total; ++i) {
    uint32_t st = 1;
    const std::string v = PssTest::get(h, prefix + std::to_string(i), &st);
    ASSERT_EQ(0u, st) << prefix << i;
    ASSERT_EQ(std::string(chunk, static_cast<char>('a' + i % 26)), v) << prefix << i;
  }
}

// A handle reads one snapshot from its first read on; its own write ends
// it, and the cursor goes on from its key.
TEST_F(PssTest, HandleReadsItsOwnWritesAndKeepsItsCursorAcrossThem) {
  pss2_hdl_t w = create();
  for (const char *k : {"a", "b", "c"}) ASSERT_EQ(0u, put(w, k, std::string("v") + k));
  uint32_t st = 1;
  pss2_hdl_t h = open(path_, PSS2_OPEN_EXISTING, &st);
  pss2_hdl_t other = open(path_, PSS2_OPEN_EXISTING, &st);
  ASSERT_NE(nullptr, h);
  ASSERT_NE(nullptr, other);
  ASSERT_EQ(0u, move2key(&h, "a"));
  ASSERT_EQ(0u, put(other, "b", "by other"));
  EXPECT_EQ("vb", get(h, "b", &st));  // the snapshot of h began before
  ASSERT_EQ(0u, put(h, "a", "mine"));
  EXPECT_EQ("mine", get(h, "a", &st));
  EXPECT_EQ("by other", get(h, "b", &st));

  const auto next = [](pss2_hdl_t *ref) {
    uint32_t status = 1;
    pss2_move2location(ref, 1, PSS2_LOC_NEXT, &status);
    return status;
  };
  ASSERT_EQ(0u, next(&h));
  EXPECT_EQ("b", key_under_cursor(h, &st));
  EXPECT_EQ("by other", text(pss2_getvalue(h, &st)));
  pss2_desc_t kb = desc("b");
  ASSERT_EQ(0u, pss2_delete(h, &kb, 1));
  EXPECT_EQ(nullptr, pss2_getvalue(h, &st));
  EXPECT_EQ(PSS2_ERR_NOT_FOUND, st);
  ASSERT_EQ(0u, next(&h));
  EXPECT_EQ("c", key_under_cursor(h, &st));
  EXPECT_EQ("vc", text(pss2_getvalue(h, &st)));
  EXPECT_EQ(PSS2_ERR_NOT_FOUND, next(&h));
  EXPECT_EQ(nullptr, pss2_getkey(h, &st));
}

// A handle opened after another's close starts afresh, whatever the closed
// one held: no cursor, a new snapshot, room for a large value.
TEST_F(PssTest, HandleOpenedAfterACloseStartsAfresh) {
  pss2_hdl_t w = create();
  ASSERT_EQ(0u, put(w, "a", std::string(4000, 'a')));
  ASSERT_EQ(0u, put(w, "b", "vb"));
  uint32_t st = 1;
  pss2_hdl_t h = open(path_, PSS2_OPEN_EXISTING, &st);
  ASSERT_NE(nullptr, h);
  ASSERT_EQ(0u, move2key(&h, "b"));
  EXPECT_EQ(std::string(4000, 'a'), get(h, "a", &st));
  close(h);
  ASSERT_EQ(0u, put(w, "b", "changed"));
  for (int i = 0; i < 2; ++i) {
    h = open(path_, PSS2_OPEN_EXISTING, &st);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(nullptr, pss2_getkey(h, &st));
    EXPECT_EQ(PSS2_ERR_NO_CURSOR, st);
    EXPECT_EQ(nullptr, pss2_getvalue(h, &st));
    EXPECT_EQ(PSS2_ERR_NO_CURSOR, st);
    EXPECT_EQ("changed", get(h, "b", &st));
    EXPECT_EQ(std::string(4000, 'a'), get(h, "a", &st));
    close(h);
  }
}

// Growing the map makes the snapshots other handles keep between their
// calls stale (the same thread's included, without waiting on them); each
// drops its stale one at its next call, and its cursor goes on where it was.
TEST_F(PssTest, MapGrowthEndsKeptSnapshotsAndCursorsGoOn) {
  pss2_hdl_t w = create();
  for (const char *k : {"a", "b", "c"}) ASSERT_EQ(0u, put(w, k, std::string("v") + k));
  uint32_t st = 1;
  pss2_hdl_t h = open(path_, PSS2_OPEN_EXISTING, &st);
  ASSERT_NE(nullptr, h);
  ASSERT_EQ(0u, move2key(&h, "a"));
  EXPECT_EQ("va", text(pss2_getvalue(h, &st)));
  store_many(w, "big", 12 << 20, 64 << 10);
  pss2_move2location(&h, 1, PSS2_LOC_NEXT, &st);
  ASSERT_EQ(0u, st);
  EXPECT_EQ("b", key_under_cursor(h, &st));
  EXPECT_EQ("vb", text(pss2_getvalue(h, &st)));
  EXPECT_EQ(std::string(64 << 10, 'a'), get(h, "big0", &st));
}

TEST_F(PssTest, DatabaseGrowsPastItsInitialMap) {
  pss2_hdl_t h = create();
  store_many(h, "big", 12 << 20, 64 << 10);
  close(h);
  plat_reset();
  uint32_t st = 1;
  h = open(path_, PSS2_OPEN_EXISTING, &st);
  ASSERT_NE(nullptr, h);
  expect_many(h, "big", 12 << 20, 64 << 10);
}

pid_t fork_child(const std::function<int()> &body) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(PssTest, WriterKilledMidBurstKeepsEveryAcknowledgedStore) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  const std::string path = path_;
  const pid_t pid = fork_child([&] {
    ::close(fds[0]);
    uint32_t st = 0;
    pss2_hdl_t h = pss2_open(path.c_str(), PSS2_OPEN_CREATE, 299, 0, 0, &st);
    if (h == nullptr) return 2;
    for (uint32_t i = 0;; ++i) {
      if (PssTest::put(h, "key" + std::to_string(i), std::string(3000, 'v')) != 0) return 3;
      if (write(fds[1], &i, sizeof i) != sizeof i) return 4;
    }
  });
  ::close(fds[1]);
  std::vector<uint32_t> acked;
  uint32_t i = 0;
  while (acked.size() < 150 && read(fds[0], &i, sizeof i) == sizeof i) acked.push_back(i);
  kill(pid, SIGKILL);
  while (read(fds[0], &i, sizeof i) == sizeof i) acked.push_back(i);
  ::close(fds[0]);
  EXPECT_EQ(128 + SIGKILL, wait_exit(pid));
  ASSERT_GE(acked.size(), 150u);

  uint32_t st = 1;
  pss2_hdl_t h = open(path_, PSS2_OPEN_EXISTING, &st);
  ASSERT_NE(nullptr, h) << st;
  for (uint32_t k : acked) {
    EXPECT_EQ(std::string(3000, 'v'), get(h, "key" + std::to_string(k), &st)) << k;
  }
  EXPECT_EQ(0u, put(h, "after", "the crash"));
}

TEST_F(PssTest, CrashPointEndsTheProcessRightAfterTheNthCommittedWrite) {
  pss2_hdl_t h = create();
  ASSERT_EQ(0u, put(h, "before", "1"));
  const unsigned writes_before = plat_write_count();
  const pid_t pid = fork_child([&] {
    plat_crash_after_write(2);
    uint32_t st = 0;
    pss2_hdl_t mine = pss2_open(path_.c_str(), PSS2_OPEN_EXISTING, 299, 0, 0, &st);
    if (mine == nullptr) return 2;
    pss2_desc_t absent = desc("absent");
    // A delete that finds nothing commits nothing and is not counted.
    if (pss2_delete(mine, &absent, 0) != PSS2_ERR_NOT_FOUND) return 3;
    pss2_desc_t gone = desc("before");
    if (pss2_delete(mine, &gone, 0) != 0) return 3;
    if (PssTest::put(mine, "second", "2") != 0) return 4;
    PssTest::put(mine, "third", "3");
    return 5;
  });
  EXPECT_EQ(128 + SIGKILL, wait_exit(pid));
  uint32_t st = 0;
  EXPECT_EQ("<null>", get(h, "before", &st));
  EXPECT_EQ("2", get(h, "second", &st));
  EXPECT_EQ("<null>", get(h, "third", &st));
  EXPECT_EQ(writes_before, plat_write_count());  // the child's writes were its own
  plat_crash_after_write(0);
  EXPECT_EQ(0u, put(h, "disarmed", "ok"));
}

TEST_F(PssTest, ConcurrentProcessesAndThreadsLoseNothing) {
  // Together the writers outgrow the initial map, so each sees the other
  // grow it.
  constexpr size_t kEach = 3 << 20, kChunk = 24 << 10;
  const std::string path = path_;
  std::vector<pid_t> children;
  for (const char *prefix : {"p1-", "p2-"}) {
    children.push_back(fork_child([&] {
      uint32_t st = 0;
      pss2_hdl_t h = pss2_open(path.c_str(), PSS2_OPEN_CREATE, 299, 0, 0, &st);
      if (h == nullptr) return 2;
      store_many(h, prefix, kEach, kChunk);
      return ::testing::Test::HasFailure() ? 1 : pss2_close(h);
    }));
  }
  std::vector<std::thread> threads;
  for (const char *prefix : {"t1-", "t2-"}) {
    threads.emplace_back([&, prefix] {
      uint32_t st = 0;
      pss2_hdl_t h = pss2_open(path.c_str(), PSS2_OPEN_CREATE, 299, 0, 0, &st);
      ASSERT_NE(nullptr, h);
      store_many(h, prefix, kEach, kChunk);
      pss2_close(h);
    });
  }
  for (auto &t : threads) t.join();
  for (pid_t c : children) EXPECT_EQ(0, wait_exit(c));

  uint32_t st = 1;
  pss2_hdl_t h = open(path_, PSS2_OPEN_EXISTING, &st);
  ASSERT_NE(nullptr, h);
  for (const char *prefix : {"p1-", "p2-", "t1-", "t2-"}) expect_many(h, prefix, kEach, kChunk);
}

TEST_F(PssTest, GrowthByAnotherProcessIsAdopted) {
  pss2_hdl_t h = create();
  ASSERT_EQ(0u, put(h, "mine", "1"));  // this process maps the initial size
  const std::string path = path_;
  const pid_t pid = fork_child([&] {
    uint32_t st = 0;
    pss2_hdl_t other = pss2_open(path.c_str(), PSS2_OPEN_EXISTING, 299, 0, 0, &st);
    if (other == nullptr) return 2;
    store_many(other, "theirs", 10 << 20, 64 << 10);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  ASSERT_EQ(0, wait_exit(pid));
  expect_many(h, "theirs", 10 << 20, 64 << 10);
  EXPECT_EQ(0u, put(h, "mine", std::string(1 << 20, 'm')));
  uint32_t st = 1;
  EXPECT_EQ(std::string(1 << 20, 'm'), get(h, "mine", &st));
}

TEST_F(PssTest, ForkedChildUsesItsOwnEnvironment) {
  pss2_hdl_t h = create();
  ASSERT_EQ(0u, put(h, "parent", "1"));
  const std::string path = path_;
  const pid_t pid = fork_child([&] {
    uint32_t st = 0;
    // The inherited handle belongs to the parent's environment.
    if (PssTest::get(h, "parent", &st) != "<null>" || st == 0) return 2;
    pss2_hdl_t mine = pss2_open(path.c_str(), PSS2_OPEN_EXISTING, 299, 0, 0, &st);
    if (mine == nullptr) return 3;
    if (PssTest::get(mine, "parent", &st) != "1") return 4;
    if (PssTest::put(mine, "child", "2") != 0) return 5;
    return pss2_close(mine) == 0 ? 0 : 6;
  });
  EXPECT_EQ(0, wait_exit(pid));
  uint32_t st = 1;
  EXPECT_EQ("2", get(h, "child", &st));
  EXPECT_EQ(0u, put(h, "parent", "still usable"));
}

TEST_F(PssTest, RelativeDataDirectoryFollowsTheCurrentDirectory) {
  char saved[4096];
  ASSERT_NE(nullptr, getcwd(saved, sizeof saved));
  const std::string a = dir_ + "/a", b = dir_ + "/b";
  ASSERT_EQ(0, mkdir(a.c_str(), 0700));
  ASSERT_EQ(0, mkdir(b.c_str(), 0700));
  ASSERT_EQ(0, plat_set_data_dir("."));
  uint32_t st = 1;
  ASSERT_EQ(0, chdir(a.c_str()));
  pss2_hdl_t in_a = open("rel", PSS2_OPEN_CREATE, &st);
  ASSERT_NE(nullptr, in_a);
  ASSERT_EQ(0u, put(in_a, "where", "a"));
  ASSERT_EQ(0, chdir(b.c_str()));
  pss2_hdl_t in_b = open("rel", PSS2_OPEN_CREATE, &st);
  ASSERT_EQ(0, chdir(saved));
  ASSERT_NE(nullptr, in_b);
  EXPECT_EQ("<null>", get(in_b, "where", &st));
  EXPECT_TRUE(file_exists(b + "/rel"));
}

// Descriptors of this process whose target (as /proc names it) satisfies
// `wanted`.
template <typename Pred>
int descriptors_whose_target(Pred wanted) {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (dirent *e = d ? readdir(d) : nullptr) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
    if (len > 0 && wanted(std::string(target, static_cast<size_t>(len)))) ++n;
  }
  if (d) closedir(d);
  return n;
}

// Descriptors of this process open on the database or its lock file.
int descriptors_on(const std::string &path) {
  return descriptors_whose_target(
      [&](const std::string &t) { return t == path || t == path + "-lock"; });
}

TEST_F(PssTest, UnreleasedCreatingOpenPinsNothing) {
  uint32_t st = 1;
  // Like the library, keep the creating open's handle without closing it.
  pss2_hdl_t created = pss2_open(path_.c_str(), PSS2_OPEN_CREATE, 299, 0, 0, &st);
  ASSERT_NE(nullptr, created);
  pss2_hdl_t h = open(path_, PSS2_OPEN_EXISTING, &st);
  ASSERT_NE(nullptr, h);
  ASSERT_EQ(0u, put(h, "k", "v"));
  close(h);
  plat_reset();
  EXPECT_EQ(0, descriptors_on(path_));
  // Used later, it still reaches its database.
  EXPECT_EQ("v", get(created, "k", &st));
  EXPECT_GT(descriptors_on(path_), 0);
  EXPECT_EQ(0, pss2_close(created));
}

TEST_F(PssTest, CreatingOpensOfOnePathShareOneHandleKeptByTheService) {
  uint32_t st = 1;
  pss2_hdl_t first = pss2_open(path_.c_str(), PSS2_OPEN_CREATE, 299, 0, 0, &st);
  ASSERT_NE(nullptr, first);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(first, pss2_open(path_.c_str(), PSS2_OPEN_CREATE, 299, 0, 0, &st));
  }
  EXPECT_EQ(0u, put(first, "k", "v"));
  EXPECT_EQ(0, pss2_close(first));
  EXPECT_EQ(0, pss2_close(first));  // closing it again is harmless
  // Closed, it is still the handle of the next creating open, and usable.
  EXPECT_EQ(first, pss2_open(path_.c_str(), PSS2_OPEN_CREATE, 299, 0, 0, &st));
  EXPECT_EQ("v", get(first, "k", &st));
  pss2_close(first);
  pss2_hdl_t other = pss2_open((dir_ + "/other").c_str(), PSS2_OPEN_CREATE, 299, 0, 0, &st);
  EXPECT_NE(first, other);
  pss2_close(other);
}

// Descriptors of this process open on files that were removed.
int descriptors_on_removed_files() {
  return descriptors_whose_target([](const std::string &t) { return t.ends_with(" (deleted)"); });
}

// Removing or replacing a database file under the process, as an operator
// or a restore does, many times over: the next open of the path notices and
// the old file's environment closes with its last handle, even one that
// stayed open across the change; until then it is the only one kept.
TEST_F(PssTest, EnvironmentOfARemovedOrReplacedFileClosesOnceTheNextOpenFindsItGone) {
  const std::string spare = dir_ + "/spare";
  for (int round = 0; round < 40; ++round) {
    uint32_t st = 1;
    pss2_hdl_t created = pss2_open(path_.c_str(), PSS2_OPEN_CREATE, 299, 0, 0, &st);
    ASSERT_NE(nullptr, created);
    EXPECT_EQ(0, descriptors_on_removed_files()) << round;
    pss2_hdl_t h = open(path_, PSS2_OPEN_EXISTING, &st);
    ASSERT_NE(nullptr, h) << round;
    ASSERT_EQ(0u, put(h, "round", std::to_string(round)));
    pss2_hdl_t held = open(path_, PSS2_OPEN_EXISTING, &st);
    ASSERT_NE(nullptr, held);
    const int of_one_environment = descriptors_on(path_);
    if (round % 2 == 0) {
      ASSERT_EQ(0, unlink(path_.c_str()));
    } else {
      write_file(spare, "");
      ASSERT_EQ(0, rename(spare.c_str(), path_.c_str()));  // replaced by an empty file
    }
    ASSERT_EQ(0, unlink((path_ + "-lock").c_str()));
    EXPECT_EQ(std::to_string(round), get(held, "round", &st));  // still its old file
    close(h);
    close(held);
    if (round % 2 == 1) {
      ASSERT_EQ(0, unlink(path_.c_str()));
    }
    EXPECT_LE(descriptors_on_removed_files(), of_one_environment) << round;
  }
  uint32_t st = 1;
  EXPECT_EQ(nullptr, open(path_, PSS2_OPEN_EXISTING, &st));
  EXPECT_EQ(PSS2_ERR_NO_DB, st);
  EXPECT_EQ(0, descriptors_on_removed_files());
  EXPECT_EQ(0, descriptors_on(path_));
}

TEST_F(PssTest, StorageDescriptorsCloseOnExec) {
  pss2_hdl_t h = create();
  ASSERT_NE(nullptr, h);
  std::set<std::string> seen;
  DIR *d = opendir("/proc/self/fd");
  ASSERT_NE(nullptr, d);
  while (dirent *e = readdir(d)) {
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    char target[4096];
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string t(target, static_cast<size_t>(n));
    if (t != path_ && t != path_ + "-lock") continue;
    seen.insert(t);
    const int flags = fcntl(std::atoi(e->d_name), F_GETFD);
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC) != 0) << t;
  }
  closedir(d);
  EXPECT_EQ((std::set<std::string>{path_, path_ + "-lock"}), seen);
}

}  // namespace
