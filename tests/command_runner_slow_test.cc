// command_runner_slow_test.cc: the runner's real 150-second time-out: the
// result, errno, the error trace, and a child left running afterwards.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>

#include "support/test_env.h"
#include "vererarevoziz.h"

namespace {

class CommandRunnerTimeout : public vz::test::DbTest {};

TEST_F(CommandRunnerTimeout, LongCommandTimesOutAndKeepsRunning) {
  const std::string pid_file = dir() + "/pid";
  // exec makes the sleeper the runner's own child, whose id the file holds.
  const std::string cmd = "echo $$ > '" + pid_file + "'; exec sleep 400";
  const auto start = std::chrono::steady_clock::now();
  errno = 0;
  const int result = my_system_conf(cmd.c_str(), nullptr, nullptr);
  const int saved_errno = errno;
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  EXPECT_EQ(-1, result);
  EXPECT_EQ(ETIME, saved_errno);
  EXPECT_GE(seconds, 150.0);
  EXPECT_LT(seconds, 200.0);
  EXPECT_TRUE(traced(102, "excution timed out:" + cmd));

  const pid_t pid = static_cast<pid_t>(std::stol(vz::test::read_file(pid_file)));
  int status = 0;
  EXPECT_EQ(0, waitpid(pid, &status, WNOHANG)) << "the child was collected or has ended";
  EXPECT_EQ(0, kill(pid, 0));
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

}  // namespace
