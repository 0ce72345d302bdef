// test_env.h: what every test of the library shares.
//
// DbTest gives each test its own data directory, fresh platform settings,
// the URIs of a configuration and a debug database inside it (not yet
// created), and a look at the event history. run_in_store_namespace runs a
// piece of a test where /oxal and /mnt/pss are empty temporary directories,
// so code that uses those fixed paths never touches the real machine's.
#ifndef VZ_TESTS_SUPPORT_TEST_ENV_H_
#define VZ_TESTS_SUPPORT_TEST_ENV_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vz::test {

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Absolute URIs of the two databases; cert_en_pss_uri is set to conf().
  const char *conf() const { return conf_uri_.c_str(); }
  const char *debug() const { return debug_uri_.c_str(); }
  const std::string &dir() const { return dir_; }

  // Texts of the recorded events, oldest first; level 0 means every level.
  std::vector<std::string> history(uint32_t level = 0) const;
  // True when an event of that level has exactly this text.
  bool traced(uint32_t level, const std::string &text) const;
  void clear_history() const;

 private:
  std::string dir_;
  std::string conf_uri_;
  std::string debug_uri_;
};

// Fresh platform settings (VDC 1, default trace switches) and a clear
// remote-lookup flag before and after each test, for tests of the store
// layout that need no database.
class StoreLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset();
};

// Fresh platform settings and a temporary directory for a daemon's files,
// which peers of other users may pass through (mode 0711) to its socket.
class DaemonDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string dir_;
};

// A fresh temporary directory (removed by remove_tree).
std::string make_temp_dir(const char *prefix = "vz-test");
void remove_tree(const std::string &path);
void write_file(const std::string &path, const std::string &content);
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);

// Runs body in a child process inside a private mount namespace where /oxal
// and /mnt/pss are fresh empty directories (and everything else is as on
// the machine), then returns. The calling test fails when body records a
// failure, crashes or cannot be started. REQUIRES: root, or unprivileged
// user namespaces.
void run_in_store_namespace(const std::function<void()> &body);

}  // namespace vz::test

#endif  // VZ_TESTS_SUPPORT_TEST_ENV_H_
