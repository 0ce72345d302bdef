// platform_pss2_processes_test.cc: the stand-in storage service under
// several processes and threads: a writer killed mid-burst keeps every
// store it acknowledged, the crash points end the process right after or
// inside the Nth commit, concurrent processes and threads lose nothing while
// they grow the map, growth by another process is adopted, and a forked
// child uses an environment of its own, never its parent's.
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/pss_fixture.h"
#include "support/test_env.h"
#include "vzplat/faults.h"
#include "vzplat/pss2.h"
#include "vzplat/settings.h"

namespace {

using vz::test::desc;
using vz::test::expect_many;
using vz::test::PssTest;
using vz::test::store_many;
using vz::test::text;

// Children run their body inside fork_child and report through their exit status: zero for
// success, otherwise a small number telling which step failed, which wait_exit hands to the
// parent's expectations. Each child opens the database by path with a handle of its own, and the
// parent then checks through its handle what was committed. Two tests instead expect death by
// SIGKILL, sent by the parent in one and caused by an armed crash point in the other.
pid_t fork_child(const std::function<int()> &body) {
  // Text still buffered here would be copied into the child and could be printed twice.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  // _exit skips the exit handlers inherited from the parent, and the child never returns into the
  // test runner.
  if (pid == 0) _exit(body());
  return pid;
}

// Whether the kernel frees a robust mutex of a process that died holding
// it. LMDB's writer mutex in the lock file is one: a process killed inside
// a commit leaves it to the next writer only then. qemu-user, which runs
// the big-endian build's tests, has no robust futexes (ENOSYS), so there
// the next writer would wait for ever; a real kernel of any architecture
// has them.
bool robust_futexes() {
  void *head = nullptr;
  size_t len = 0;
  return syscall(SYS_get_robust_list, 0, &head, &len) == 0;
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // SIGKILL is 9, so a killed child gives 137 and cannot be mistaken for the small codes the
  // bodies return.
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
      // The index goes out only after put returned 0, so each number the parent reads stands for
      // an acknowledged store. Four bytes are below PIPE_BUF, so a kill cannot leave half an index
      // in the pipe.
      if (write(fds[1], &i, sizeof i) != sizeof i) return 4;
    }
  });
  ::close(fds[1]);
  std::vector<uint32_t> acked;
  uint32_t i = 0;
  while (acked.size() < 150 && read(fds[0], &i, sizeof i) == sizeof i) acked.push_back(i);
  // Indices written between the last read and the kill still sit in the pipe, so the next loop
  // drains them. It ends at end of file because the parent closed its own write end and the
  // child's goes with the child.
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

// Each plain handle's close is one commit; a handle whose only write was
// a delete that found nothing commits nothing and is not counted. A crash
// right after a commit keeps all of its writes, one inside it none.
TEST_F(PssTest, CrashPointsEndTheProcessAfterOrInsideTheNthCommit) {
  struct Case {
    bool inside;
    unsigned nth;
    const char *before, *second, *third;
  } cases[] = {{false, 1, "<null>", "2", "<null>"},
               {true, 1, "1", "<null>", "<null>"},
               {false, 2, "<null>", "2", "3"},
               {true, 2, "<null>", "2", "<null>"}};
  pss2_hdl_t h = create();
  bool skipped = false;
  for (const Case &c : cases) {
    if (c.inside && !robust_futexes()) {
      skipped = true;
      continue;
    }
    SCOPED_TRACE(std::string(c.inside ? "inside" : "after") + " commit " + std::to_string(c.nth));
    ASSERT_EQ(0u, put(h, "before", "1"));
    for (const char *k : {"second", "third"}) {
      pss2_desc_t d = desc(k);
      pss2_delete(h, &d, 0);
    }
    const unsigned writes_before = plat_write_count();
    const pid_t pid = fork_child([&] {
      if (c.inside) {
        plat_crash_in_commit(c.nth);
      } else {
        plat_crash_after_write(c.nth);
      }
      const auto one_commit = [&](const std::function<bool(pss2_hdl_t)> &writes) {
        uint32_t st = 0;
        pss2_hdl_t mine = pss2_open(path_.c_str(), PSS2_OPEN_EXISTING, 299, 0, 0, &st);
        return mine != nullptr && writes(mine) && pss2_close(mine) == 0;
      };
      pss2_desc_t absent = desc("absent"), gone = desc("before");
      if (!one_commit(
              [&](pss2_hdl_t m) { return pss2_delete(m, &absent, 0) == PSS2_ERR_NOT_FOUND; }))
        return 3;
      if (!one_commit([&](pss2_hdl_t m) {
            return pss2_delete(m, &gone, 0) == 0 && PssTest::put(m, "second", "2") == 0;
          }))
        return 4;
      if (!one_commit([&](pss2_hdl_t m) { return PssTest::put(m, "third", "3") == 0; })) return 5;
      return 6;
    });
    EXPECT_EQ(128 + SIGKILL, wait_exit(pid));
    uint32_t st = 0;
    EXPECT_EQ(c.before, get(h, "before", &st));
    EXPECT_EQ(c.second, get(h, "second", &st));
    EXPECT_EQ(c.third, get(h, "third", &st));
    EXPECT_EQ(writes_before, plat_write_count());  // the child's commits were its own
  }
  plat_crash_after_write(0);
  EXPECT_EQ(0u, put(h, "disarmed", "ok"));
  if (skipped) GTEST_SKIP() << "no robust futexes here: the crashes inside a commit were left out";
}

TEST_F(PssTest, ConcurrentProcessesAndThreadsLoseNothing) {
  // Together the writers outgrow the initial map, so each sees the other
  // grow it.
  constexpr size_t kEach = 3 << 20, kChunk = 24 << 10;
  const std::string path = path_;
  std::vector<pid_t> children;
  // Both forks come before the threads start: a child inherits only the forking thread, and a lock
  // held by another thread at that moment would stay locked in it.
  for (const char *prefix : {"p1-", "p2-"}) {
    children.push_back(fork_child([&] {
      uint32_t st = 0;
      pss2_hdl_t h = pss2_open(path.c_str(), PSS2_OPEN_CREATE, 299, 0, 0, &st);
      if (h == nullptr) return 2;
      store_many(h, prefix, kEach, kChunk);
      // Failures recorded in a child stay in its copy of the memory, so the exit status has to
      // carry them to the parent.
      return ::testing::Test::HasFailure() ? 1 : pss2_close(h);
    }));
  }
  std::vector<std::thread> threads;
  for (const char *prefix : {"t1-", "t2-"}) {
    // prefix is copied because the loop moves on while the thread still runs.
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
    return ::testing::Test::HasFailure() ? 1 : pss2_close(other);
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
  // The parent's handle, opened before the fork, must see what the child committed.
  EXPECT_EQ("2", get(h, "child", &st));
  EXPECT_EQ(0u, put(h, "parent", "still usable"));
}

}  // namespace
