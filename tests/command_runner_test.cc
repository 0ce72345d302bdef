// command_runner_test.cc: my_system_conf's results, its output files, the
// argument vector and environment the shell is started with, and its time
// bound on the test's own clock.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "support/test_env.h"
#include "vererarevoziz.h"

// The runner pauses between its polls with a select() of no descriptors.
// While g_fast_pauses is set, this test program answers such a call at once
// and adds the time asked for to g_paused_us, so the runner's bound is
// checked on the test's clock in milliseconds; every other select goes to
// the system, as pselect. (The 150-second test of the real clock is
// command_runner_slow_test.)
namespace {
std::atomic<bool> g_fast_pauses{false};
std::atomic<long long> g_paused_us{0};
}  // namespace

extern "C" int select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                      timeval *timeout) {
  if (g_fast_pauses && nfds == 0 && timeout != nullptr) {
    g_paused_us += timeout->tv_sec * 1000000LL + timeout->tv_usec;
    return 0;
  }
  timespec ts{};
  if (timeout != nullptr) {
    ts.tv_sec = timeout->tv_sec;
    ts.tv_nsec = timeout->tv_usec * 1000;
  }
  return pselect(nfds, readfds, writefds, exceptfds, timeout != nullptr ? &ts : nullptr, nullptr);
}

namespace {

using vz::test::read_file;
using vz::test::write_file;

constexpr uint32_t kTrace = 103;
const std::string kPath = "PATH=/oxal/bin:/oxalboot/bin:/bin:/sbin:/usr/bin:/usr/sbin";

class CommandRunner : public vz::test::DbTest {
 protected:
  std::string file(const char *name) const { return dir() + "/" + name; }
};

TEST_F(CommandRunner, ResultFollowsHowTheShellEnds) {
  const struct {
    const char *command;
    int result;
  } cases[] = {
      {"true", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"exit 256", 0},  // only the 8-bit status reaches the caller
      {"no_such_command_vz_9 2>/dev/null", 127},
      {"kill -9 $$", 0},  // ended on a signal
      {"kill -TERM $$", 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.result, my_system_conf(c.command, nullptr, nullptr)) << c.command;
  }
  EXPECT_TRUE(traced(kTrace, "executing command:exit 3"));
}

TEST_F(CommandRunner, NullCommandRunsNothing) {
  EXPECT_EQ(-1, my_system_conf(nullptr, nullptr, nullptr));
  EXPECT_TRUE(history().empty());
}

TEST_F(CommandRunner, ShellSeesItsArgumentsAndOneEntryEnvironment) {
  // /proc shows exactly what the shell was started with, before the shell
  // adds variables of its own.
  const std::string cmd =
      "cat /proc/$$/cmdline > '" + file("argv") + "'; cat /proc/$$/environ > '" + file("env") + "'";
  ASSERT_EQ(0, my_system_conf(cmd.c_str(), nullptr, nullptr));
  EXPECT_EQ(std::string("sh\0-c\0", 6) + cmd + std::string(1, '\0'), read_file(file("argv")));
  EXPECT_EQ(kPath + std::string(1, '\0'), read_file(file("env")));
}

TEST_F(CommandRunner, OutputFilesAreWrittenFromTheirStartWithoutTruncation) {
  write_file(file("out"), "0123456789ABCDEF");
  write_file(file("err"), "0123456789");
  ASSERT_EQ(0,
            my_system_conf("printf abc; printf xy >&2", file("out").c_str(), file("err").c_str()));
  EXPECT_EQ("abc3456789ABCDEF", read_file(file("out")));
  EXPECT_EQ("xy23456789", read_file(file("err")));
}

TEST_F(CommandRunner, CreatesAnAbsentOutputFileWithModeUnderTheUmask) {
  const mode_t old = umask(022);
  ASSERT_EQ(0, my_system_conf("echo hi", file("new").c_str(), nullptr));
  umask(old);
  struct stat st;
  ASSERT_EQ(0, stat(file("new").c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 0777u);
  EXPECT_EQ("hi\n", read_file(file("new")));
}

TEST_F(CommandRunner, UnopenableOutputFileLeavesTheStreamAsInherited) {
  EXPECT_EQ(4, my_system_conf("exit 4", "/nonexistent-dir-vz/out", nullptr));
}

TEST_F(CommandRunner, FailedWaitGivesZero) {
  // With SIGCHLD ignored the child is reaped by the kernel, so the wait for
  // it fails.
  struct sigaction ign = {}, old = {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(0, sigaction(SIGCHLD, &ign, &old));
  const int result = my_system_conf("exit 5", nullptr, nullptr);
  sigaction(SIGCHLD, &old, nullptr);
  EXPECT_EQ(0, result);
}

TEST_F(CommandRunner, LongCommandTimesOutAfter150SecondsOfPausesAndKeepsRunning) {
  const std::string pid_file = file("pid");
  // exec makes the sleeper the runner's own child, whose id the file holds.
  const std::string cmd = "echo $$ > '" + pid_file + ".new'; mv '" + pid_file + ".new' '" +
                          pid_file + "'; exec sleep 400";
  g_paused_us = 0;
  g_fast_pauses = true;
  errno = 0;
  const int result = my_system_conf(cmd.c_str(), nullptr, nullptr);
  const int saved_errno = errno;
  g_fast_pauses = false;

  EXPECT_EQ(-1, result);
  EXPECT_EQ(ETIME, saved_errno);
  EXPECT_EQ(150LL * 1000 * 1000, g_paused_us.load());  // 6000 pauses of 25 ms
  EXPECT_TRUE(traced(102, "excution timed out:" + cmd));

  // The shell may not have written its id yet: the runner gave up first.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (access(pid_file.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const pid_t pid = static_cast<pid_t>(std::stol(read_file(pid_file)));
  int status = 0;
  EXPECT_EQ(0, waitpid(pid, &status, WNOHANG)) << "the child was collected or has ended";
  EXPECT_EQ(0, kill(pid, 0));
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

TEST(CommandRunnerNoShell, ShellThatCannotStartGives127) {
  vz::test::run_in_store_namespace([] {
    // Hide /bin/sh from this private mount namespace only.
    ASSERT_EQ(0, mount("vz-nobin", "/bin", "tmpfs", 0, nullptr));
    EXPECT_EQ(127, my_system_conf("exit 0", nullptr, nullptr));
  });
}

}  // namespace
