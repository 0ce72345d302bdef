// programs.cc: the project's programs in a test (programs.h).
#include "support/programs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/test_env.h"

#ifndef VZ_BINARY_DIR
#error "VZ_BINARY_DIR names the build directory"
#endif

namespace vz::test {
namespace {

// In the child: points fd at a new file at path. The descriptor opened for
// it closes at exec, so the program holds only fd on it.
void redirect(int fd, const std::string &path) {
  // O_TRUNC drops what an earlier run in the same directory wrote. A failure ends the child with
  // _exit, which skips the exit handlers and unflushed stdio buffers it copied from the test at
  // fork.
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file < 0 || dup2(file, fd) < 0) _exit(126);
}

// In the child: the settings, the standard streams and the program.
[[noreturn]] void exec_in(const std::string &dir, const std::string &name,
                          const std::vector<std::string> &args, const EnvList &env,
                          const std::string &out, const std::string &err) {
  // The kernel sends this signal when the thread that forked ends, even if the test process lives
  // on, so start programs from a thread that outlasts them.
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // a crashed test leaves nothing behind
  redirect(1, out);
  redirect(2, err);
  setenv("VZ_PLATFORM_DATA_DIR", dir.c_str(), 1);
  setenv("VZ_PLATFORM_SOCKET", (dir + "/vzd.sock").c_str(), 1);
  setenv("VZ_PLATFORM_STRICT", "1", 1);  // the storage service held to its contract
  // Set last, so an entry of env replaces one of the three settings above when it has the same
  // name.
  for (const auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
  // Relative names, such as the daemon's conf.db, resolve in dir from here on. The output files
  // were opened before, against the test's own directory.
  if (chdir(dir.c_str()) != 0) _exit(126);
  const std::string path = std::string(VZ_BINARY_DIR) + "/" + name;
  std::vector<char *> argv{const_cast<char *>(name.c_str())};
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  execv(path.c_str(), argv.data());
  // Reached only when execv failed. 127 tells that apart from 126, a failed setup step.
  _exit(127);
}

// An exit with 3 returns 3 and sets *signal_out to 0. An end by SIGKILL returns -1 and sets it to
// 9.
int wait_for(pid_t pid, int *signal_out) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  *signal_out = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ProgramResult run_program(const std::string &dir, const std::string &name,
                          const std::vector<std::string> &args, const EnvList &env) {
  const std::string out = dir + "/" + name + ".out", err = dir + "/" + name + ".err";
  const pid_t pid = fork();
  if (pid == 0) exec_in(dir, name, args, env, out, err);
  ProgramResult r;
  // A failed fork leaves exit_code -1 with signal 0, while a program ended by a signal has a
  // nonzero signal.
  if (pid < 0) return r;
  r.exit_code = wait_for(pid, &r.signal);
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

DaemonProcess::~DaemonProcess() { stop(SIGKILL); }

bool DaemonProcess::start(const std::vector<std::string> &args, const EnvList &env) {
  std::vector<std::string> all{"--conf",   "conf.db", "--debug", "debug.db",
                               "--socket", socket(),  "--log",   dir_ + "/vzd.log"};
  all.insert(all.end(), args.begin(), args.end());
  const std::string err_path = dir_ + "/vzd.err";
  // The wait below looks for a line in this file. A line left by an earlier start in the same
  // directory could pass for the new daemon's before the child truncates the file.
  unlink(err_path.c_str());
  pid_ = fork();
  if (pid_ == 0) {
    rlimit limit{};
    if (open_files_ > 0 && getrlimit(RLIMIT_NOFILE, &limit) == 0) {
      // Set in the child, so the test keeps its own limit. The hard limit stays as read, and
      // asking for more than it makes setrlimit fail.
      limit.rlim_cur = open_files_;
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    }
    exec_in(dir_, "vzd", all, env, dir_ + "/vzd.out", err_path);
  }
  if (pid_ < 0) return false;
  // 2000 rounds with 5 ms of sleep give the daemon at least 10 seconds.
  for (int i = 0; i < 2000; ++i) {
    if (err().find("listening on " + socket()) != std::string::npos) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      // The child is reaped, so its number may be reused. Clearing pid_ keeps a later stop() from
      // signalling another process.
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop(SIGKILL);
  return false;
}

int DaemonProcess::stop(int sig) {
  // Nothing runs, so the last status is returned again. This lets the destructor call stop() after
  // a test already did.
  if (pid_ <= 0) return exit_status_;
  kill(pid_, sig);
  int signal = 0;
  exit_status_ = wait_for(pid_, &signal);
  pid_ = -1;
  return exit_status_;
}

std::string DaemonProcess::log() const { return read_file(dir_ + "/vzd.log"); }
std::string DaemonProcess::err() const { return read_file(dir_ + "/vzd.err"); }

}  // namespace vz::test
