// test_env.cc: the shared test fixture and the private store namespace.
#include "support/test_env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/store_root.h"
#include "vererarevoziz.h"
#include "vzplat/history.h"
#include "vzplat/settings.h"

namespace vz::test {

// Gives each test its own files and resets the process-wide state that tests share. The fixtures
// call plat_reset on the way in and on the way out, so settings do not leak in either direction;
// DbTest also points the library's global URI buffers into its directory and zeroes them
// afterwards. run_in_store_namespace runs a body in a child process and turns the child's exit
// status back into failures of the calling test.
std::string make_temp_dir(const char *prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return "/tmp";
  }
  return tmpl;
}

void remove_tree(const std::string &path) {
  // With an error_code, remove_all reports a failure there instead of throwing, and it is ignored:
  // cleanup does not fail a test, and a path already gone is no error.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

void write_file(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// A file that cannot be opened reads as an empty string, so a caller that must tell missing from
// empty needs file_exists.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool file_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

void DaemonDirTest::SetUp() {
  plat_reset();
  dir_ = make_temp_dir("vzd-test");
  // mkdtemp creates the directory with mode 0700, which would shut out peers of other users.
  chmod(dir_.c_str(), 0711);
}

void DaemonDirTest::TearDown() {
  plat_reset();
  remove_tree(dir_);
}

void StoreLayoutTest::reset() {
  plat_reset();
  set_remote_cert_lookup(0);
}

void DbTest::SetUp() {
  plat_reset();
  dir_ = make_temp_dir();
  ASSERT_EQ(0, plat_set_data_dir(dir_.c_str()));
  conf_uri_ = dir_ + "/conf.db";
  debug_uri_ = dir_ + "/debug.db";
  std::snprintf(cert_en_pss_uri, sizeof cert_en_pss_uri, "%s", conf_uri_.c_str());
  std::snprintf(cert_en_debug_pss_uri, sizeof cert_en_debug_pss_uri, "%s", debug_uri_.c_str());
}

void DbTest::TearDown() {
  plat_reset();
  remove_tree(dir_);
  std::memset(cert_en_pss_uri, 0, sizeof cert_en_pss_uri);
  std::memset(cert_en_debug_pss_uri, 0, sizeof cert_en_debug_pss_uri);
}

std::vector<std::string> DbTest::history(uint32_t level) const {
  std::vector<std::string> out;
  const size_t n = plat_hist_count();
  for (size_t i = 0; i < n; ++i) {
    uint32_t lv = 0;
    char text[600];
    // The level is matched exactly, not as a threshold: 102 leaves out events of level 103.
    if (plat_hist_get(i, &lv, text, sizeof text) == 0 && (level == 0 || lv == level)) {
      out.emplace_back(text);
    }
  }
  return out;
}

bool DbTest::traced(uint32_t level, const std::string &text) const {
  for (const auto &t : history(level)) {
    if (t == text) return true;
  }
  return false;
}

void DbTest::clear_history() const { plat_hist_clear(); }

void run_in_store_namespace(const std::function<void()> &body) {
  const int rc = run_in_private_store_root([&] {
    // An exception must not unwind into the test runner of the child, which
    // would go on running the remaining tests there.
    try {
      body();
    } catch (const std::exception &e) {
      ADD_FAILURE() << "exception inside the store namespace: " << e.what();
    } catch (...) {
      ADD_FAILURE() << "exception inside the store namespace";
    }
    // Failures recorded in the child stay in its memory, so the exit status has to carry them to
    // the parent.
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  // Signals are checked first: a child ended by signal 11 gives 139 and is reported as 139 - 128 =
  // 11. A body that fails gives 1, which only the last check catches.
  ASSERT_LT(rc, 128) << "store namespace child ended on signal " << rc - 128;
  ASSERT_NE(3, rc) << "store namespace could not be set up";
  EXPECT_EQ(0, rc) << "the test body failed inside the store namespace";
}

}  // namespace vz::test
