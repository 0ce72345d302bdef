// platform_pss2_files_test.cc: the stand-in storage service's files: which
// URIs name a database and which are refused (creating nothing), an open
// of an existing database never creates one, a file that is no database
// is reported and left intact, files are owner-only, a relative data
// directory follows the current directory, the live counts follow handles
// and environments, the creating opens of a path share one handle that
// pins nothing while unused, the environment of a removed or replaced file
// closes once the next open finds it gone, and every descriptor closes on
// exec.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "support/pss_fixture.h"
#include "support/test_env.h"
#include "vzplat/faults.h"
#include "vzplat/pss2.h"
#include "vzplat/settings.h"

namespace {

using vz::test::desc;
using vz::test::file_exists;
using vz::test::PssTest;
using vz::test::read_file;
using vz::test::text;
using vz::test::write_file;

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
  // Like the library, write the default record through the creating
  // open's handle and keep it without closing it.
  pss2_hdl_t created = pss2_open(path_.c_str(), PSS2_OPEN_CREATE, 299, 0, 0, &st);
  ASSERT_NE(nullptr, created);
  ASSERT_EQ(0u, put(created, "default", "1"));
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
    close(h);  // commits the write
    h = open(path_, PSS2_OPEN_EXISTING, &st);
    ASSERT_NE(nullptr, h) << round;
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
