// vzcfg_session.cc: the operator tool against a real daemon from a test
// (vzcfg_session.h).
#include "support/vzcfg_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>

#include "support/test_env.h"

namespace vz::test {

// Runs one daemon and batches of vzcfg processes against it, collecting each run's exit code and
// output through files in the session's directory. with_daemon sets the order: enter the store
// namespace, make the directory, start the daemon, run the body, stop the daemon, remove the
// directory.
void Session::start() { ASSERT_TRUE(daemon_.start()) << "vzd did not start: " << daemon_.err(); }

std::vector<Result> Session::vzcfg_all(std::vector<std::vector<std::string>> runs,
                                       unsigned timeout_s) const {
  std::vector<pid_t> pids;
  // Every run is forked before the first is waited for, which is what lets them overlap.
  for (size_t i = 0; i < runs.size(); ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      // A pending alarm survives execv, so the limit holds for vzcfg itself.
      alarm(timeout_s);
      dup2(open(output(i, "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
      dup2(open(output(i, "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
      setenv("VZ_PLATFORM_DATA_DIR", dir_.c_str(), 1);
      setenv("VZ_PLATFORM_SOCKET", sock_.c_str(), 1);
      // _exit skips the exit handlers and stdio buffers inherited from the test program. 126 means
      // the directory could not be entered, 127 that vzcfg could not be executed.
      if (chdir(dir_.c_str()) != 0) _exit(126);
      std::vector<char *> argv{const_cast<char *>("vzcfg")};
      for (auto &a : runs[i]) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(VZ_BINARY_DIR "/vzcfg", argv.data());
      _exit(127);
    }
    pids.push_back(pid);
  }
  std::vector<Result> results(runs.size());
  for (size_t i = 0; i < pids.size(); ++i) {
    int status = 0;
    // After a failed fork the pid is -1, and waitpid(-1) would reap any child, perhaps the daemon.
    // Such a run, like one ended by a signal, reports exit code -1.
    if (pids[i] > 0) waitpid(pids[i], &status, 0);
    results[i].exit_code = pids[i] > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    results[i].out = read_file(output(i, "out"));
    results[i].err = read_file(output(i, "err"));
  }
  return results;
}

Json Session::ok(std::vector<std::string> args) const {
  args.insert(args.begin(), "--json");
  Result r = vzcfg(args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  Json doc = r.json();
  EXPECT_FALSE(doc.is_discarded()) << r.out;
  // The expectations above do not stop the caller, so unparsable output is replaced by a null
  // value.
  return doc.is_discarded() ? Json() : doc;
}

void with_daemon(const std::function<void(Session &)> &body) {
  run_in_store_namespace([&] {
    const std::string dir = make_temp_dir("vzcfg-e2e");
    {
      // The inner block ends the session, and with it the daemon, before the directory is removed.
      Session s(dir);
      s.start();
      // An exception must not leave the namespace child, which would go on
      // running the remaining tests.
      try {
        // A failed ASSERT in start() only returns from start(), so the body is skipped here when
        // the daemon is not up.
        if (!::testing::Test::HasFatalFailure()) body(s);
      } catch (const std::exception &e) {
        ADD_FAILURE() << "exception: " << e.what();
      } catch (...) {
        ADD_FAILURE() << "unknown exception";
      }
    }
    remove_tree(dir);
  });
}

std::vector<std::string> labels(const Json &list, const char *key) {
  std::vector<std::string> out;
  // Each element must hold key with a string value: a const lookup does not add a missing key, and
  // get throws on another type.
  for (const Json &e : list) out.push_back(e[key].get<std::string>());
  return out;
}

}  // namespace vz::test
