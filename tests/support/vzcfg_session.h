// vzcfg_session.h: the operator tool against a real daemon from a test: a
// temporary data directory with the daemon's socket in it, vzcfg runs
// there (one at a time or many at once) and their results.
#ifndef VZ_TESTS_SUPPORT_VZCFG_SESSION_H_
#define VZ_TESTS_SUPPORT_VZCFG_SESSION_H_

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/programs.h"

namespace vz::test {

using Json = nlohmann::ordered_json;

struct Result {
  int exit_code = -1;
  std::string out;
  std::string err;
  Json json() const { return Json::parse(out, nullptr, false); }
};

// A temporary data directory with the daemon's socket in it; runs the
// daemon and the tool there.
class Session {
 public:
  explicit Session(const std::string &dir) : dir_(dir), sock_(dir + "/vzd.sock"), daemon_(dir) {}
  ~Session() { stop(); }

  void start();
  void stop() { daemon_.stop(); }

  // Runs vzcfg with this session's data directory and socket as its
  // platform settings.
  // A run that outlasts timeout_s seconds (0: no limit) is ended by SIGALRM.
  Result vzcfg(std::vector<std::string> args, unsigned timeout_s = 0) const {
    return vzcfg_all({std::move(args)}, timeout_s)[0];
  }

  // Runs every command line at once, each vzcfg a process of its own, and
  // waits for them all.
  std::vector<Result> vzcfg_all(std::vector<std::vector<std::string>> runs,
                                unsigned timeout_s = 0) const;

  // Runs vzcfg and expects success; returns its JSON output.
  Json ok(std::vector<std::string> args) const;

  const std::string &dir() const { return dir_; }

 private:
  std::string output(size_t i, const char *stream) const {
    return dir_ + "/vzcfg." + std::to_string(i) + "." + stream;
  }

  std::string dir_;
  std::string sock_;
  DaemonProcess daemon_;
};

// Runs body with a started daemon in a fresh data directory, inside the
// private store namespace.
void with_daemon(const std::function<void(Session &)> &body);

// The values of key in each element of a JSON list.
std::vector<std::string> labels(const Json &list, const char *key);

}  // namespace vz::test

#endif  // VZ_TESTS_SUPPORT_VZCFG_SESSION_H_
