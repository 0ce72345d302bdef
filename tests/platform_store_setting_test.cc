// platform_store_setting_test.cc: the storage backend setting. The setter
// takes only the backends this build has; a VZ_PLATFORM_STORE naming no
// backend (or etcd, in a build without it, or with a cluster module that
// cannot be loaded) makes every open fail with PSS2_ERR_IO and says why
// once on standard error, and nothing is created.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_env.h"
#include "vzplat/pss2.h"
#include "vzplat/settings.h"

#ifndef VZ_HAVE_ETCD
#error "VZ_HAVE_ETCD says whether the build has the etcd backend"
#endif

namespace {

// One test calls the setters in its own process. The other runs itself again by fork and exec for
// each case, so that the child takes its store from the environment in a fresh process image. The
// child makes the opens and reports through its exit status and a captured standard error; the
// parent then checks both, and the data directory.
constexpr bool kHaveEtcd = VZ_HAVE_ETCD != 0;

TEST(StoreSetting, TheSetterTakesOnlyTheBackendsOfTheBuild) {
  plat_reset();
  EXPECT_STREQ(plat_store(), "lmdb");
  EXPECT_STREQ(plat_store_refusal(), "");
  EXPECT_EQ(plat_set_store("nosuch"), -1);
  EXPECT_EQ(plat_set_store(nullptr), -1);
  // Both refused names must leave the earlier setting in place.
  EXPECT_STREQ(plat_store(), "lmdb");
  EXPECT_EQ(plat_set_store("etcd"), kHaveEtcd ? 0 : -1);
  EXPECT_STREQ(plat_store(), kHaveEtcd ? "etcd" : "lmdb");
  EXPECT_EQ(plat_set_etcd(std::string(4096, 'e').c_str(), nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(plat_set_etcd("https://127.0.0.1:1", nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(plat_set_etcd_login(std::string(4096, 'u').c_str(), nullptr), -1);
  EXPECT_EQ(plat_set_etcd_login("vzd", "/etc/vzd.password"), 0);
  plat_reset();
  EXPECT_STREQ(plat_store(), "lmdb");
}

// In the child the test starts: two opens of each kind fail, saying why.
void opens_are_refused() {
  for (uint32_t flags : {PSS2_OPEN_CREATE, PSS2_OPEN_EXISTING, PSS2_OPEN_CREATE}) {
    // Starts at 0 so that PSS2_ERR_IO can only have come from the call.
    uint32_t st = 0;
    EXPECT_EQ(pss2_open("conf.db", flags, 0, 0, 0, &st), nullptr);
    EXPECT_EQ(st, PSS2_ERR_IO);
  }
  EXPECT_NE(std::string(plat_store_refusal()).find(std::getenv("VZ_TEST_STORE_WANT")),
            std::string::npos)
      << plat_store_refusal();
}

TEST(StoreSetting, AStoreOfNoBackendRefusesEveryOpen) {
  // Tells the child from the parent; without this branch each child would fork children of its
  // own.
  if (std::getenv("VZ_TEST_STORE_CHILD") != nullptr) {
    opens_are_refused();
    return;
  }
  struct Case {
    const char *store, *want;
    const char *module = "";  // VZ_PLATFORM_CLUSTER_MODULE
  };
  std::vector<Case> cases = {{"nosuch", "VZ_PLATFORM_STORE=nosuch: no such storage backend"}};
  if (!kHaveEtcd) cases.push_back({"etcd", "VZ_PLATFORM_STORE=etcd: this build has no etcd"});
  if (kHaveEtcd) {
    // Ends at the colon, so whatever reason follows it is left unchecked.
    cases.push_back({"etcd", "VZ_PLATFORM_STORE=etcd: the cluster backend cannot be loaded: ",
                     "/nonexistent/libvzplatform_cluster.so"});
  }
  for (const Case &c : cases) {
    const std::string dir = vz::test::make_temp_dir("vz-store-setting");
    const std::string err = dir + "/stderr";
    std::fflush(stdout);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setenv("VZ_TEST_STORE_CHILD", "1", 1);
      setenv("VZ_TEST_STORE_WANT", c.want, 1);
      setenv("VZ_PLATFORM_STORE", c.store, 1);
      setenv("VZ_PLATFORM_CLUSTER_MODULE", c.module, 1);
      setenv("VZ_PLATFORM_DATA_DIR", dir.c_str(), 1);
      const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int null = open("/dev/null", O_WRONLY);
      // Both redirections outlive execl. Code 126 means this setup failed and 127 that execl did;
      // _exit leaves the parent's copied stdio buffers unflushed.
      if (fd < 0 || null < 0 || dup2(fd, 2) < 0 || dup2(null, 1) < 0) _exit(126);
      execl("/proc/self/exe", "platform_store_setting_test",
            "--gtest_filter=StoreSetting.AStoreOfNoBackendRefusesEveryOpen",
            static_cast<char *>(nullptr));
      _exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait before the child has ended, so EINTR waits again.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status)) << c.store;
    // The child's own failure messages go to /dev/null, so its failed expectations show here only
    // as a nonzero status.
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.store;
    const std::string said = vz::test::read_file(err);
    const std::string line = std::string("storage: ") + c.want;
    const size_t first = said.find(line);
    EXPECT_NE(first, std::string::npos) << said;
    // Searching from first + 1 finds a second copy. If there was no first, npos + 1 wraps to 0 and
    // the search again finds nothing, so only the check above fails.
    EXPECT_EQ(said.find(line, first + 1), std::string::npos) << "said more than once: " << said;
    EXPECT_FALSE(vz::test::file_exists(dir + "/conf.db")) << c.store;
    vz::test::remove_tree(dir);
  }
}

}  // namespace
