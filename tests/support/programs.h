// programs.h: running the project's programs (vzd, vzcfg) from a test, on
// a private data directory and socket, and stopping every process started.
#ifndef VZ_TESTS_SUPPORT_PROGRAMS_H_
#define VZ_TESTS_SUPPORT_PROGRAMS_H_

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace vz::test {

using EnvList = std::vector<std::pair<std::string, std::string>>;

struct ProgramResult {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// Runs the program VZ_BINARY_DIR/name in dir with VZ_PLATFORM_DATA_DIR=dir,
// VZ_PLATFORM_SOCKET=dir/vzd.sock, VZ_PLATFORM_STRICT=1 and env, and waits
// for it. The daemon below runs with the same settings.
ProgramResult run_program(const std::string &dir, const std::string &name,
                          const std::vector<std::string> &args, const EnvList &env = {});

// The daemon on dir's conf.db and debug.db, its socket dir/vzd.sock (or
// sock) and its log dir/vzd.log. The destructor kills what is still running.
class DaemonProcess {
 public:
  explicit DaemonProcess(std::string dir, std::string sock = "")
      : dir_(std::move(dir)), sock_(sock.empty() ? dir_ + "/vzd.sock" : std::move(sock)) {}
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess &) = delete;
  DaemonProcess &operator=(const DaemonProcess &) = delete;

  // The daemon's soft limit of open descriptors from its next start on
  // (0: the test's own).
  void limit_open_files(unsigned n) { open_files_ = n; }
  // Starts vzd and waits until it listens (true) or exits (false; then
  // exit_status() tells how).
  bool start(const std::vector<std::string> &args = {}, const EnvList &env = {});
  // SIGTERM (or sig), then waits. Returns the exit status (-1 after a signal).
  int stop(int sig = 15);
  int exit_status() const { return exit_status_; }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  std::string socket() const { return sock_; }
  std::string log() const;
  std::string err() const;

 private:
  std::string dir_;
  std::string sock_;
  pid_t pid_ = -1;
  int exit_status_ = 0;
  unsigned open_files_ = 0;
};

}  // namespace vz::test

#endif  // VZ_TESTS_SUPPORT_PROGRAMS_H_
