// daemon.h: the daemon (vzd) as a child process of an end-to-end test.
//
// A Daemon runs the built vzd on the databases conf.db and debug.db of a
// test's directory (its platform data directory), listening on
// <dir>/vzd.sock, with its standard error in <dir>/vzd.stderr. It dies with
// the test process, and a daemon still running when the Daemon goes away is
// killed and reaped, so no test leaves one behind.
#ifndef VZ_TESTS_SUPPORT_DAEMON_H_
#define VZ_TESTS_SUPPORT_DAEMON_H_

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace vz::test {

class Daemon {
 public:
  explicit Daemon(std::string dir);
  ~Daemon();
  Daemon(const Daemon &) = delete;
  Daemon &operator=(const Daemon &) = delete;

  // Starts vzd with extra after its database and socket arguments and waits
  // until it says it listens; the test fails fatally when it does not.
  void start(const std::vector<std::string> &extra = {});
  // Sends sig to a running daemon and waits for its exit; returns the wait
  // status, or 0 when none was running.
  int stop(int sig = SIGTERM);

  pid_t pid() const { return pid_; }
  const std::string &dir() const { return dir_; }
  const std::string &socket_path() const { return sock_; }

 private:
  std::string dir_;
  std::string sock_;
  pid_t pid_ = -1;
};

}  // namespace vz::test

#endif  // VZ_TESTS_SUPPORT_DAEMON_H_
