// daemon_client.h: a real daemon (vzd) that this test process's message
// service talks to, and the filter-map calls the daemon tests make through
// it.
#ifndef VZ_TESTS_SUPPORT_DAEMON_CLIENT_H_
#define VZ_TESTS_SUPPORT_DAEMON_CLIENT_H_

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/programs.h"
#include "support/test_env.h"

namespace vz::test {

// How a Vzd starts: Vzd(dir, VzdStart().args({...}).may_fail()).
struct VzdStart {
  std::vector<std::string> args_;  // vzd's own options
  std::string sock_;               // its socket; "" is dir/vzd.sock
  bool may_fail_ = false;          // a daemon that refuses to start is no test failure
  unsigned open_files_ = 0;        // its descriptor limit (0: the test's own)

  VzdStart &args(std::vector<std::string> a) {
    args_ = std::move(a);
    return *this;
  }
  VzdStart &sock(std::string s) {
    sock_ = std::move(s);
    return *this;
  }
  VzdStart &may_fail() {
    may_fail_ = true;
    return *this;
  }
  VzdStart &open_files(unsigned n) {
    open_files_ = n;
    return *this;
  }
};

// The daemon on dir, started by the constructor, with this process's
// message service pointed at its socket. The destructor stops it.
class Vzd : public DaemonProcess {
 public:
  explicit Vzd(const std::string &dir, const VzdStart &how = VzdStart());
  // Starts it (again) and fails the test when it does not listen.
  void start(const std::vector<std::string> &args = {});
  std::string socket_path() const { return socket(); }
};

// A test of the daemon in its own data directory (dir_).
class DaemonTest : public DaemonDirTest {
 protected:
  static bool root();
  // Runs body inside the store namespace, where the daemon's tables may
  // touch /oxal and /mnt/pss.
  static void isolated(const std::function<void()> &body);
};

// GET and SET of the filter map name through the daemon; *err, when given,
// receives errno after the call.
int32_t get_map(const char *name, int *err = nullptr);
int32_t set_map(const char *name, const char *subject, int *err = nullptr);

}  // namespace vz::test

#endif  // VZ_TESTS_SUPPORT_DAEMON_CLIENT_H_
