// command_runner.cc: my_system_conf, the bounded shell-command runner.
//
// The command runs as "/bin/sh -c <command>" in a child process with a
// one-entry environment, its standard output and error optionally sent to
// files, and the caller waits at most vz::kCommandPolls polls of
// vz::kCommandPollMs (150 s, format/command_bound.h). A child
// still running after the last poll is left running and belongs to the
// caller from then on.
//
// The runner is called while a configuration database is open, so between
// fork and exec the child does nothing but open its output files, duplicate
// descriptors and exec: no allocation, no trace and no storage call. The
// argument vector and the environment are built before the fork.
#include <fcntl.h>
#include <sys/select.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "format/command_bound.h"
#include "frame/trace.h"
#include "vererarevoziz.h"

namespace {

constexpr const char kShell[] = "/bin/sh";
constexpr int kCannotStart = 127;
constexpr suseconds_t kPollPauseUs = suseconds_t{vz::kCommandPollMs} * 1000;
constexpr mode_t kOutputMode = 0777;

// execve takes non-const strings; these are never written.
char kArg0[] = "sh";
char kArg1[] = "-c";
char kPath[] = "PATH=/oxal/bin:/oxalboot/bin:/bin:/sbin:/usr/bin:/usr/sbin";

// In the child: a file that cannot be opened leaves the stream as inherited.
// The opened descriptor stays open beside its duplicate.
void redirect(const char *path, int target) {
  if (path == nullptr) return;
  const int fd = open(path, O_WRONLY | O_CREAT, kOutputMode);
  if (fd >= 0 && fd != target) dup2(fd, target);
}

[[noreturn]] void run_child(char *const argv[], char *const envp[], const char *out,
                            const char *err) {
  redirect(out, STDOUT_FILENO);
  redirect(err, STDERR_FILENO);
  execve(kShell, argv, envp);
  _exit(kCannotStart);
}

void pause_one_poll() {
  timeval tv{};
  tv.tv_sec = 0;
  tv.tv_usec = kPollPauseUs;
  select(0, nullptr, nullptr, nullptr, &tv);
}

enum class Poll { kRunning, kDone };

// One poll of the child: kDone with *result set once it has a result.
Poll poll_child(pid_t pid, int *result) {
  int status = 0;
  const pid_t r = waitpid(pid, &status, WNOHANG);
  if (r < 0) {
    // ECHILD: the child was already collected elsewhere and its process id
    // may name another process by now, so it is not signalled.
    if (errno != ECHILD) kill(pid, SIGKILL);
    *result = 0;
    return Poll::kDone;
  }
  if (r == 0) return Poll::kRunning;
  if (WIFEXITED(status)) {
    *result = WEXITSTATUS(status);
    return Poll::kDone;
  }
  if (WIFSIGNALED(status)) {
    *result = 0;
    return Poll::kDone;
  }
  return Poll::kRunning;
}

int wait_bounded(pid_t pid, const char *command) {
  for (int i = 0; i < vz::kCommandPolls; ++i) {
    int result = 0;
    if (poll_child(pid, &result) == Poll::kDone) return result;
    pause_one_poll();
  }
  TRACE_ERR("excution timed out:%s", command);
  errno = ETIME;  // after the trace, which may change errno
  return -1;
}

}  // namespace

extern "C" VZ_EXPORT int my_system_conf(const char *command, const char *out, const char *err) {
  if (command == nullptr) return -1;
  TRACE("executing command:%s", command);
  char *const argv[] = {kArg0, kArg1, const_cast<char *>(command), nullptr};
  char *const envp[] = {kPath, nullptr};
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) run_child(argv, envp, out, err);
  return wait_bounded(pid, command);
}
