// child_process.cc: the forked child and its pipe (child_process.h).
#include "common/child_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vztools {

// Forks a child that runs the job on a pipe's write end, drains the pipe in the parent, then reaps
// the child and sorts its wait status into exit code or signal.
ChildEnd run_in_child(const std::function<void(int fd)> &job, std::string *output) {
  ChildEnd end;
  output->clear();
  int fds[2];
  if (pipe(fds) != 0) return end;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return end;
  }
  if (pid == 0) {
    close(fds[0]);
    job(fds[1]);
    _exit(0);
  }
  end.started = true;
  // While the parent held a write end itself, the loop below would never see end of file.
  close(fds[1]);
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output->append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  end.exited = WIFEXITED(status);
  end.code = end.exited ? WEXITSTATUS(status) : 0;
  end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return end;
}

}  // namespace vztools
