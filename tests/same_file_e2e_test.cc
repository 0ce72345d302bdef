// same_file_e2e_test.cc: one database file, one writer, whatever name
// reaches it. The same database under another name (a symlink, a hard
// link, the file moved aside, replaced, removed), against a running daemon
// and against vzcfg --db writers: nothing is damaged, lost or duplicated,
// the daemon keeps running, and each second name is refused with the
// status that says why.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/writer_lock.h"
#include "support/programs.h"
#include "support/test_env.h"

namespace {

using vz::test::DaemonProcess;
using vz::test::ProgramResult;
using vz::test::run_program;

constexpr int kTries = 10;  // attempts of each kind per row

class SameFileE2e : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = vz::test::make_temp_dir("vz-same-file"); }
  void TearDown() override { vz::test::remove_tree(dir_); }

  ProgramResult vzcfg(const std::vector<std::string> &args) {
    return run_program(dir_, "vzcfg", args);
  }
  std::string at(const std::string &name) const { return dir_ + "/" + name; }
  // The trustpoints a file holds, -1 when it cannot be listed.
  int trustpoints(const std::string &db) {
    const ProgramResult r = vzcfg({"--db", db, "--json", "trustpoint", "list"});
    if (r.exit_code != 0) return -1;
    return static_cast<int>(nlohmann::json::parse(r.out).size());
  }
  // Clean: the counts agree with the records, no label twice, no map astray.
  bool clean(const std::string &db) { return vzcfg({"--db", db, "check"}).exit_code == 0; }
  static int count(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  std::string dir_;
};

// A row: how the second name is made while the daemon serves conf.db with
// 5 trustpoints, the name a --db writer then tries, and what must follow.
struct Row {
  const char *what;
  std::function<void(const std::string &dir)> make;
  const char *db_name;     // what vzcfg --db tries (kTries sets), all refused
  const char *db_refusal;  // the words of its refusal
  int daemon_served;       // of kTries sets through the daemon
  const char *daemon_refusal;
  int conf_after;     // trustpoints in conf.db at the end
  const char *aside;  // another file to check, with its count
  int aside_after;
};

// Before the mend, a --db writer through a symlink or hard link was
// accepted beside the daemon and the two corrupted the store; a file moved
// aside kept taking the daemon's writes, and later files renamed onto the
// path were ignored.
TEST_F(SameFileE2e, TheSameDatabaseUnderAnotherNameBesideTheDaemon) {
  const Row rows[] = {
      {"symlink",
       [](const std::string &d) { ASSERT_EQ(0, symlink("conf.db", (d + "/link.db").c_str())); },
       "link.db", "symbolic link", kTries, nullptr, 5 + kTries, nullptr, 0},
      {"hard link",
       [](const std::string &d) {
         ASSERT_EQ(0, link((d + "/conf.db").c_str(), (d + "/hard.db").c_str()));
       },
       "hard.db", "hard links", 0, "PSS2_ERR_LINKED", 5, nullptr, 0},
      {"moved aside",
       [](const std::string &d) { rename((d + "/conf.db").c_str(), (d + "/aside.db").c_str()); },
       "aside.db", "under another name", kTries - 1, "CERT_EN_DB_REPLACED", kTries - 1, "aside.db",
       5},
      {"replaced",
       [](const std::string &d) {
         rename((d + "/spare.db").c_str(), (d + "/conf.db").c_str());
         unlink((d + "/spare.db-lock").c_str());
       },
       "conf.db", "holds", kTries - 1, "CERT_EN_DB_REPLACED", 2 + kTries - 1, nullptr, 0},
      {"removed", [](const std::string &d) { unlink((d + "/conf.db").c_str()); }, "conf.db",
       "holds", kTries - 1, "CERT_EN_DB_REPLACED", kTries - 1, nullptr, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    vz::test::remove_tree(dir_);
    dir_ = vz::test::make_temp_dir("vz-same-file");
    for (const char *label : {"s0", "s1"}) {
      ASSERT_EQ(0, vzcfg({"--db", "spare.db", "trustpoint", "set", label}).exit_code);
    }
    DaemonProcess vzd(dir_);
    ASSERT_TRUE(vzd.start()) << vzd.err();
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(0, vzcfg({"trustpoint", "set", "d" + std::to_string(i)}).exit_code);
    }
    row.make(dir_);

    int db_refused = 0;
    for (int i = 0; i < kTries; ++i) {
      const ProgramResult r =
          vzcfg({"--db", row.db_name, "trustpoint", "set", "x" + std::to_string(i)});
      db_refused += r.exit_code == 1;
      EXPECT_NE(std::string::npos, r.err.find(row.db_refusal)) << r.err;
    }
    int served = 0, refused_with_reason = 0;
    for (int i = 0; i < kTries; ++i) {
      const ProgramResult r = vzcfg({"trustpoint", "set", "n" + std::to_string(i)});
      served += r.exit_code == 0;
      refused_with_reason += r.exit_code == 1 && row.daemon_refusal != nullptr &&
                             r.err.find(row.daemon_refusal) != std::string::npos;
    }
    EXPECT_EQ(kTries, db_refused);
    EXPECT_EQ(row.daemon_served, served);
    EXPECT_EQ(kTries - row.daemon_served, refused_with_reason);
    EXPECT_TRUE(vzd.running());
    if (std::string(row.what) == "hard link") unlink(at("hard.db").c_str());
    if (std::string(row.what) == "symlink") unlink(at("link.db").c_str());
    vzd.stop();
    EXPECT_EQ(row.conf_after, trustpoints("conf.db"));
    EXPECT_TRUE(clean("conf.db"));
    if (row.aside != nullptr) {
      EXPECT_EQ(row.aside_after, trustpoints(row.aside));
      EXPECT_TRUE(clean(row.aside));
    }
    const int logged = count(vzd.log(), "no longer names the database file");
    EXPECT_EQ(
        row.daemon_refusal != nullptr && std::string(row.daemon_refusal) == "CERT_EN_DB_REPLACED"
            ? 1
            : 0,
        logged)
        << vzd.log();
    std::printf(
        "%-12s --db %-9s set x%d: refused %d | via vzd set x%d: served %d, refused %d | "
        "conf.db %d trustpoints, check %s | vzd crashed: %s\n",
        row.what, row.db_name, kTries, db_refused, kTries, served, kTries - served,
        trustpoints("conf.db"), clean("conf.db") ? "clean" : "DAMAGED",
        vzd.exit_status() == 0 ? "no" : "YES");
    EXPECT_EQ(0, vzd.exit_status());
  }
}

// A file moved aside, once the daemon took over what the path names now,
// is a database of its own: the daemon let go of it, so a --db writer may
// write it, and the daemon never sees those writes.
TEST_F(SameFileE2e, AFileMovedAsideIsLetGoOnceTheDaemonTookOver) {
  DaemonProcess vzd(dir_);
  ASSERT_TRUE(vzd.start()) << vzd.err();
  ASSERT_EQ(0, vzcfg({"trustpoint", "set", "a"}).exit_code);
  ASSERT_EQ(0, rename(at("conf.db").c_str(), at("aside.db").c_str()));
  ProgramResult r = vzcfg({"trustpoint", "set", "b"});
  EXPECT_EQ(1, r.exit_code);
  EXPECT_NE(std::string::npos, r.err.find("CERT_EN_DB_REPLACED (0x40db0043)")) << r.err;
  EXPECT_EQ(0, vzcfg({"--db", "aside.db", "trustpoint", "set", "c"}).exit_code);
  // Renamed back onto the path: taken over again, after one refusal.
  ASSERT_EQ(0, vzcfg({"trustpoint", "set", "new"}).exit_code);
  ASSERT_EQ(0, rename(at("aside.db").c_str(), at("conf.db").c_str()));
  EXPECT_EQ(1, vzcfg({"trustpoint", "show", "a"}).exit_code);
  EXPECT_EQ(0, vzcfg({"trustpoint", "show", "a"}).exit_code);
  EXPECT_EQ(0, vzcfg({"trustpoint", "show", "c"}).exit_code);
  EXPECT_EQ(1, vzcfg({"trustpoint", "show", "new"}).exit_code);
  EXPECT_EQ(0, vzcfg({"check"}).exit_code);
  EXPECT_EQ(2, count(vzd.log(), "no longer names the database file")) << vzd.log();
  EXPECT_EQ(0, vzd.stop());
}

// Two --db writers on one file by two names: a symlink and a hard link are
// refused at once; the file moved aside under a writer is still that
// writer's, so the second waits its turn instead of writing beside it.
TEST_F(SameFileE2e, FileWritersUnderAnotherNameAreRefusedOrWait) {
  ASSERT_EQ(0, vzcfg({"--db", "conf.db", "trustpoint", "set", "a"}).exit_code);
  ASSERT_EQ(0, symlink("conf.db", at("link.db").c_str()));
  ProgramResult r = vzcfg({"--db", "link.db", "trustpoint", "set", "b"});
  EXPECT_EQ(1, r.exit_code);
  EXPECT_NE(std::string::npos, r.err.find("symbolic link")) << r.err;
  r = vzcfg({"--db", "link.db", "trustpoint", "list"});
  EXPECT_NE(0, r.exit_code);
  EXPECT_NE(std::string::npos, r.err.find("PSS2_ERR_LINKED")) << r.err;
  r = vzcfg({"--db", "link.db", "check"});
  EXPECT_EQ(2, r.exit_code);
  EXPECT_NE(std::string::npos, r.out.find("a database is opened only by its one name")) << r.out;
  ASSERT_EQ(0, link(at("conf.db").c_str(), at("hard.db").c_str()));
  r = vzcfg({"--db", "hard.db", "trustpoint", "set", "b"});
  EXPECT_EQ(1, r.exit_code);
  EXPECT_NE(std::string::npos, r.err.find("2 hard links")) << r.err;
  ASSERT_EQ(0, unlink(at("hard.db").c_str()));

  vztools::WriterLock held;
  vztools::LockHolder holder;
  std::string error;
  ASSERT_EQ(vztools::WriterLock::Result::kTaken,
            held.try_take(at("conf.db"), vztools::tool_identity(), &holder, &error));
  ASSERT_EQ(0, rename(at("conf.db").c_str(), at("aside.db").c_str()));
  const pid_t waiting = fork();
  if (waiting == 0) {
    held.release();  // the parent's copy holds it
    _exit(run_program(dir_, "vzcfg", {"--db", "aside.db", "trustpoint", "set", "b"}).exit_code);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(0, waitpid(waiting, nullptr, WNOHANG));  // waits for the file's writer
  held.release();
  int status = 0;
  waitpid(waiting, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(2, trustpoints("aside.db"));
  EXPECT_TRUE(clean("aside.db"));
}

// Writers at once while the file is moved aside under them: sets through
// the daemon throughout, and --db sets through the moved file's new name
// from the move on. Every set
// that exited 0 is in exactly one of the two files, none that failed is in
// either, and both files check clean.
TEST_F(SameFileE2e, WritersAtOnceWhileTheFileIsMovedAside) {
  constexpr int kRounds = 3, kEach = 13;
  int acked = 0, failed = 0, lost = 0, twice = 0, damaged = 0, crashed = 0;
  for (int round = 0; round < kRounds; ++round) {
    vz::test::remove_tree(dir_);
    dir_ = vz::test::make_temp_dir("vz-same-file");
    DaemonProcess vzd(dir_);
    ASSERT_TRUE(vzd.start()) << vzd.err();
    ASSERT_EQ(0, vzcfg({"trustpoint", "set", "first"}).exit_code);
    std::vector<int> via_daemon(kEach, -1), via_file(kEach, -1);
    std::thread daemon_writer([&] {
      for (int i = 0; i < kEach; ++i) {
        via_daemon[i] = vzcfg({"trustpoint", "set", "d" + std::to_string(i)}).exit_code;
      }
    });
    std::thread file_writer([&] {
      // Not before the move: a set would create aside.db, and the rename
      // would then replace that file with all it took.
      while (!vz::test::file_exists(at("aside.db"))) usleep(1000);
      for (int i = 0; i < kEach; ++i) {
        via_file[i] =
            vzcfg({"--db", "aside.db", "trustpoint", "set", "f" + std::to_string(i)}).exit_code;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * (round + 1)));
    rename(at("conf.db").c_str(), at("aside.db").c_str());
    daemon_writer.join();
    file_writer.join();
    crashed += vzd.stop() != 0;
    std::vector<std::string> labels[2];
    for (int f = 0; f < 2; ++f) {
      const std::string db = f == 0 ? "conf.db" : "aside.db";
      if (!vz::test::file_exists(at(db))) continue;
      damaged += !clean(db);
      const ProgramResult r = vzcfg({"--db", db, "--json", "trustpoint", "list"});
      for (const auto &tp : nlohmann::json::parse(r.out)) labels[f].push_back(tp["label"]);
    }
    const auto found = [&](const std::string &label) {
      int n = 0;
      for (const auto &file : labels)
        n += static_cast<int>(std::count(file.begin(), file.end(), label));
      return n;
    };
    for (int i = 0; i < kEach; ++i) {
      for (const auto &[code, label] : {std::pair{via_daemon[i], "d" + std::to_string(i)},
                                        std::pair{via_file[i], "f" + std::to_string(i)}}) {
        const int n = found(label);
        if (code == 0) {
          ++acked;
          lost += n == 0;
        } else {
          ++failed;
          lost += n != 0;  // a refusal that wrote after all
        }
        twice += n > 1;
      }
    }
  }
  std::printf(
      "moved aside under %d rounds of %d+%d writers: acknowledged %d, refused %d, "
      "lost %d, duplicated %d, damaged %d, crashed %d\n",
      kRounds, kEach, kEach, acked, failed, lost, twice, damaged, crashed);
  EXPECT_EQ(0, lost);
  EXPECT_EQ(0, twice);
  EXPECT_EQ(0, damaged);
  EXPECT_EQ(0, crashed);
  EXPECT_GT(acked, 0);
}

}  // namespace
