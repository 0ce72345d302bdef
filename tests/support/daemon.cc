// daemon.cc: starting and stopping the daemon of an end-to-end test.
#include "support/daemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "support/test_env.h"

namespace vz::test {

// Runs vzd as a forked child: start() launches it and polls its standard error file for the
// listening line, stop() signals and reaps it. pid_ links them: above zero while there is a child
// to reap, -1 after stop(). It holds one child, so a second start() needs a stop() first.
Daemon::Daemon(std::string dir) : dir_(std::move(dir)), sock_(dir_ + "/vzd.sock") {}

Daemon::~Daemon() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void Daemon::start(const std::vector<std::string> &extra) {
  const std::string err = dir_ + "/vzd.stderr";
  // A listening line left by an earlier run would end the wait below before the new daemon is
  // ready.
  unlink(err.c_str());
  std::vector<std::string> args = {VZ_BINARY_DIR "/vzd", "--conf",   "conf.db", "--debug",
                                   "debug.db",           "--socket", sock_};
  args.insert(args.end(), extra.begin(), extra.end());
  pid_ = fork();
  ASSERT_GE(pid_, 0);
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test that died
    const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    setenv("VZ_PLATFORM_DATA_DIR", dir_.c_str(), 1);
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails; _exit skips the exit handlers inherited from the test.
    _exit(127);
  }
  const std::string ready = "vzd: listening on " + sock_;
  // 1000 rounds of 10 ms give the daemon about 10 seconds.
  for (int i = 0; i < 1000; ++i) {
    if (read_file(err).find(ready) != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "vzd did not start: " << read_file(err);
}

int Daemon::stop(int sig) {
  if (pid_ <= 0) return 0;
  kill(pid_, sig);
  int status = 0;
  waitpid(pid_, &status, 0);
  // Keeps the destructor from signalling a pid that the kernel may have given to another process.
  pid_ = -1;
  return status;
}

}  // namespace vz::test
