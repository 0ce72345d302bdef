// integrity_e2e_test.cc: the programs keep a configuration whole: vzcfg
// check and repair on files and through the daemon, one writer at a time
// (the daemon's lock refuses vzcfg --db writers, two vzcfg writers take
// turns), and the daemon's start-up check with its repair, its report-only
// mode and its refusal to start on a store it cannot read.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/writer_lock.h"
#include "support/programs.h"
#include "support/raw_store.h"
#include "support/test_env.h"

namespace {

using vz::test::DaemonProcess;
using vz::test::label_key;
using vz::test::ProgramResult;
using vz::test::run_program;

class IntegrityE2e : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = vz::test::make_temp_dir("vz-integrity"); }
  void TearDown() override { vz::test::remove_tree(dir_); }

  ProgramResult vzcfg(const std::vector<std::string> &args) {
    return run_program(dir_, "vzcfg", args);
  }
  std::string conf() const { return dir_ + "/conf.db"; }
  void set_trustpoints(const std::vector<std::string> &labels) {
    for (const auto &label : labels) {
      ASSERT_EQ(0, vzcfg({"--db", "conf.db", "trustpoint", "set", label}).exit_code) << label;
    }
  }
  // A crash between the record and its label map entry of "b".
  void lose_map_of_b() { ASSERT_EQ(0u, vz::test::raw_delete(conf(), label_key(3, 1, 0, "b"))); }
  int backups() const {
    int n = 0;
    DIR *d = opendir(dir_.c_str());
    while (dirent *e = d ? readdir(d) : nullptr) {
      n += std::string(e->d_name).rfind("conf.db.bak-", 0) == 0;
    }
    if (d) closedir(d);
    return n;
  }

  std::string dir_;
};

TEST_F(IntegrityE2e, CheckAndRepairOnAFile) {
  set_trustpoints({"a", "b"});
  EXPECT_EQ(0, vzcfg({"--db", "conf.db", "check"}).exit_code);
  lose_map_of_b();

  ProgramResult r = vzcfg({"--db", "conf.db", "check"});
  EXPECT_EQ(1, r.exit_code);
  EXPECT_EQ("damage: the trustpoint 'b' at index 2 has no label map entry to it\n", r.out);
  r = vzcfg({"--db", "conf.db", "--json", "check"});
  const auto doc = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << r.out;
  EXPECT_EQ("damaged", doc["verdict"]);
  EXPECT_EQ("map-missing", doc["findings"][0]["code"]);

  r = vzcfg({"--db", "conf.db", "repair", "--dry-run"});
  EXPECT_EQ(1, r.exit_code);
  EXPECT_NE(std::string::npos,
            r.out.find("would store the trustpoint label map entry 'b' to index 2"));
  EXPECT_EQ(0, backups());

  r = vzcfg({"--db", "conf.db", "repair"});
  EXPECT_EQ(0, r.exit_code) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("copied " + conf() + " to " + conf() + ".bak-"));
  EXPECT_NE(std::string::npos, r.out.find("the store is clean"));
  EXPECT_EQ(1, backups());
  EXPECT_EQ(0, vzcfg({"--db", "conf.db", "check"}).exit_code);
  // Retrying the command that was cut short now finds the label's index.
  EXPECT_EQ(0, vzcfg({"--db", "conf.db", "trustpoint", "set", "b", "--param1", "3"}).exit_code);
  r = vzcfg({"--db", "conf.db", "--json", "trustpoint", "list"});
  EXPECT_EQ(2u, nlohmann::json::parse(r.out).size()) << r.out;

  vz::test::write_file(dir_ + "/garbage.db", std::string(8192, 'x'));
  r = vzcfg({"--db", "garbage.db", "check"});
  EXPECT_EQ(2, r.exit_code);
  EXPECT_NE(std::string::npos, r.out.find("database damaged")) << r.out;
  EXPECT_EQ(2, vzcfg({"--db", "garbage.db", "repair"}).exit_code);
}

TEST_F(IntegrityE2e, DaemonHoldsTheWriterLockAndAnswersChecks) {
  set_trustpoints({"a"});
  DaemonProcess vzd(dir_);
  ASSERT_TRUE(vzd.start()) << vzd.err();
  ProgramResult r = vzcfg({"--db", "conf.db", "trustpoint", "set", "x"});
  EXPECT_EQ(1, r.exit_code);
  EXPECT_NE(std::string::npos, r.err.find("vzd (pid " + std::to_string(vzd.pid()) + ")")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find(vzd.socket())) << r.err;
  EXPECT_EQ(1, vzcfg({"--db", "conf.db", "repair"}).exit_code);
  // Reading beside the daemon works, and so does everything through it.
  EXPECT_EQ(0, vzcfg({"--db", "conf.db", "trustpoint", "list"}).exit_code);
  EXPECT_EQ(0, vzcfg({"--db", "conf.db", "check"}).exit_code);
  EXPECT_EQ(0, vzcfg({"trustpoint", "set", "y"}).exit_code);
  EXPECT_EQ(0, vzcfg({"check"}).exit_code);

  // Damage under the daemon shows in its check, page after page.
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(0u, vz::test::raw_store(conf(), label_key(3, 1, 0, "ghost" + std::to_string(i)),
                                      vz::test::be_word(20)));
  }
  r = vzcfg({"--json", "check"});
  EXPECT_EQ(1, r.exit_code);
  const auto doc = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << r.out;
  size_t damage = 0;
  for (const auto &f : doc["findings"]) damage += f["severity"] == "damage";
  EXPECT_EQ(60u, damage);  // more than one answer holds

  // A second daemon on the same databases does not start.
  DaemonProcess other(dir_);
  EXPECT_FALSE(other.start({"--socket", dir_ + "/other.sock"}));
  EXPECT_EQ(1, other.exit_status());
  EXPECT_NE(std::string::npos, vzd.log().find("served by another vzd")) << vzd.log();
}

// Two writers on one file: before the lock, both took the same lowest free
// index and creations that exited 0 were lost.
TEST_F(IntegrityE2e, TwoFileWritersTakeTurnsAndLoseNothing) {
  vztools::WriterLock held;
  vztools::LockHolder holder;
  std::string error;
  ASSERT_EQ(vztools::WriterLock::Result::kTaken,
            held.try_take(conf(), vztools::tool_identity(), &holder, &error));
  const pid_t waiting = fork();
  if (waiting == 0) {
    held.release();  // the parent's copy holds it
    _exit(run_program(dir_, "vzcfg", {"--db", "conf.db", "trustpoint", "set", "first"}).exit_code);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(0, waitpid(waiting, nullptr, WNOHANG));  // still waiting for the lock
  held.release();
  int status = 0;
  waitpid(waiting, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::vector<pid_t> writers;
  for (int w = 0; w < 2; ++w) {
    writers.push_back(fork());
    if (writers.back() == 0) {
      for (int i = 0; i < 10; ++i) {
        const std::string label = "w" + std::to_string(w) + "-" + std::to_string(i);
        if (run_program(dir_, "vzcfg", {"--db", "conf.db", "trustpoint", "set", label}).exit_code !=
            0)
          _exit(1);
      }
      _exit(0);
    }
  }
  for (pid_t w : writers) {
    waitpid(w, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const ProgramResult r = vzcfg({"--db", "conf.db", "--json", "trustpoint", "list"});
  EXPECT_EQ(21u, nlohmann::json::parse(r.out).size());
  EXPECT_EQ(0, vzcfg({"--db", "conf.db", "check"}).exit_code);
}

TEST_F(IntegrityE2e, DaemonChecksAtStartAndRepairsWhatIsDerived) {
  set_trustpoints({"a", "b"});
  lose_map_of_b();
  {
    DaemonProcess report_only(dir_);
    ASSERT_TRUE(report_only.start({"--no-repair"})) << report_only.err();
    EXPECT_NE(std::string::npos,
              report_only.log().find("error: start-up check: " + conf() +
                                     ": the trustpoint 'b' at index 2 has no label map entry"))
        << report_only.log();
    EXPECT_EQ(1, vzcfg({"check"}).exit_code);
  }
  DaemonProcess vzd(dir_);
  ASSERT_TRUE(vzd.start()) << vzd.err();
  EXPECT_NE(std::string::npos,
            vzd.log().find("error: start-up repair: " + conf() +
                           ": store the trustpoint label map entry 'b' to index 2"))
      << vzd.log();
  EXPECT_EQ(1, backups());
  EXPECT_EQ(0, vzcfg({"check"}).exit_code);
  vzd.stop();

  // A label stored twice is served as it is, and said at every start.
  auto rec = vz::test::raw_fetch(conf(), label_key(3, 0, 1, ""));
  ASSERT_FALSE(rec.empty());
  rec[3] = 3;
  ASSERT_EQ(0u, vz::test::raw_store(conf(), label_key(3, 0, 3, ""), rec));
  ASSERT_EQ(0u, vz::test::raw_store(conf(), label_key(1, 0, 0, ""), vz::test::counts_value(0, 3)));
  for (int start = 0; start < 2; ++start) {
    ASSERT_TRUE(vzd.start()) << vzd.err();
    EXPECT_NE(std::string::npos,
              vzd.log().find("the trustpoint label 'a' is stored at indexes 1 and 3"));
    EXPECT_EQ(1, vzcfg({"check"}).exit_code);
    vzd.stop();
    vz::test::write_file(dir_ + "/vzd.log", "");
  }

  // A store it cannot read stops the start with its own exit status.
  vz::test::write_file(conf(), std::string(8192, 'x'));
  unlink((conf() + "-lock").c_str());
  EXPECT_FALSE(vzd.start());
  EXPECT_EQ(78, vzd.exit_status());
  EXPECT_NE(std::string::npos, vzd.log().find("vzcfg --db " + conf() + " check")) << vzd.log();
}

}  // namespace
