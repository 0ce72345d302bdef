// End to end: what the audit trail's readers say about the numbers that
// have no record, and what they find. The trail's loss notices through
// vzcfg audit (--db and the daemon) and vzcfg watch, which also says where
// numbers jump without a notice and when the daemon's trail is of another
// epoch; vzcfg audit --key finding an entry under the name a write
// replaced, and by its index; a trail that cannot be read being an error,
// not an empty history; a trusted user's subscriptions leaving root's.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/audit_trail.h"
#include "common/change_stream.h"
#include "support/daemon_client.h"
#include "support/programs.h"
#include "support/test_env.h"
#include "support/vzcfg_session.h"
#include "tools/vzd/subscribers.h"

namespace {

using Json = nlohmann::ordered_json;
using vz::test::DaemonTest;
using vz::test::ProgramResult;
using vz::test::Vzd;
using vztools::ChangeSubscription;
using vztools::SubscribeMode;

constexpr uid_t kNobody = 65534;

ProgramResult vzcfg(const std::string &dir, const std::vector<std::string> &args) {
  return vz::test::run_program(dir, "vzcfg", args);
}

std::vector<Json> json_lines(const std::string &text) {
  std::vector<Json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line, nullptr, false));
  return out;
}

// Each line as its sequence ("3"), or as the notice it is ("lost 3..3").
std::vector<std::string> summary(const std::vector<Json> &lines) {
  std::vector<std::string> out;
  for (const Json &l : lines) {
    if (l.contains("seq")) {
      out.push_back(std::to_string(l["seq"].get<uint64_t>()));
    } else if (l.contains("lost") || l.contains("gap")) {
      const char *what = l.contains("lost") ? "lost" : "gap";
      out.push_back(std::string(what) + " " + std::to_string(l[what]["first"].get<uint64_t>()) +
                    ".." + std::to_string(l[what]["last"].get<uint64_t>()));
    } else if (l.contains("new_epoch")) {
      out.push_back("new epoch " + l["new_epoch"]["epoch"].get<std::string>());
    } else {
      out.push_back(l.dump());
    }
  }
  return out;
}

using Lines = std::vector<std::string>;

// Waits for the daemon's log to hold text (it is flushed within a second).
bool log_shows(const vz::test::DaemonProcess &d, const std::string &text) {
  for (int i = 0; i < 300; ++i) {
    if (d.log().find(text) != std::string::npos) return true;
    usleep(10000);
  }
  return false;
}

std::vector<std::string> trail_lines(const std::string &path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The record line with another sequence number.
std::string renumbered(const std::string &line, uint64_t seq) {
  const size_t comma = line.find(',');
  return "{\"seq\":" + std::to_string(seq) + line.substr(comma);
}

class AuditReaders : public DaemonTest {};

// A trail with records 1 and 2, a loss notice for 3, record 4 and record
// 7 (5 and 6 skipped without a notice).
TEST_F(AuditReaders, NumbersWithoutARecordAreSaidInSequencePosition) {
  isolated([&] {
    const std::string trail = dir_ + "/conf.db.audit";
    vz::test::Session s(dir_);
    s.start();
    s.ok({"filter-map", "set", "a"});
    s.ok({"filter-map", "set", "b"});
    s.stop();
    const std::string second = trail_lines(trail).at(1);
    {
      std::ofstream out(trail, std::ios::app);
      out << "{\"seq_lost\":{\"first\":3,\"last\":3,\"reason\":\"the disk was full\"},"
             "\"time_ms\":1798262388474,\"epoch\":\"0000000000000000\"}\n"
          << renumbered(second, 4) << '\n'
          << renumbered(second, 7) << '\n';
    }
    const Lines trail_view{"1", "2", "lost 3..3", "4", "7"};
    const ProgramResult direct = vzcfg(dir_, {"--db", dir_ + "/conf.db", "audit", "--json"});
    EXPECT_EQ(direct.exit_code, 0) << direct.err;
    EXPECT_EQ(summary(json_lines(direct.out)), trail_view) << direct.out;
    const ProgramResult plain = vzcfg(dir_, {"--db", dir_ + "/conf.db", "audit", "--since", "3"});
    EXPECT_EQ(plain.out.substr(0, plain.out.find('\n')),
              "# changes 3..3 have no record: the disk was full")
        << plain.out;
    // A loss may hide a change of any entry: the filters keep it.
    const ProgramResult keyed =
        vzcfg(dir_, {"--db", dir_ + "/conf.db", "audit", "--json", "--key", "b"});
    EXPECT_EQ(summary(json_lines(keyed.out)), (Lines{"2", "lost 3..3", "4", "7"}));

    s.start();
    EXPECT_EQ(summary(json_lines(s.vzcfg({"audit", "--json"}).out)), trail_view);
    std::thread later([&] {
      usleep(500000);
      EXPECT_EQ(vzcfg(dir_, {"filter-map", "set", "late"}).exit_code, 0);
    });
    const vz::test::Result watched = s.vzcfg({"watch", "--since", "1", "--json"}, 2);
    later.join();
    EXPECT_EQ(summary(json_lines(watched.out)),
              (Lines{"1", "2", "lost 3..3", "4", "gap 5..6", "7", "8"}))
        << watched.out << watched.err;
    const vz::test::Result plain_watch = s.vzcfg({"watch", "--since", "5"}, 1);
    EXPECT_EQ(plain_watch.out.substr(0, plain_watch.out.find('\n')),
              "# changes 5..6 were not seen: the stream skipped them without a notice")
        << plain_watch.out;
    // A sequence of another epoch: the daemon's whole history follows.
    const vz::test::Result other =
        s.vzcfg({"watch", "--since", "4", "--epoch", "00000000000000ab", "--json"}, 1);
    const std::string epoch = Json::parse(second)["epoch"].get<std::string>();
    EXPECT_EQ(summary(json_lines(other.out)),
              (Lines{"new epoch " + epoch, "1", "2", "lost 3..3", "4", "gap 5..6", "7", "8"}))
        << other.out << other.err;
  });
}

TEST_F(AuditReaders, TheKeyFindsAnEntryUnderTheNameAWriteReplacedAndByItsIndex) {
  isolated([&] {
    vz::test::Session s(dir_);
    s.start();
    s.ok({"trustpoint", "set", "victim", "--index", "10"});
    s.ok({"trustpoint", "set", "intruder", "--index", "10"});
    s.ok({"trustpoint", "set", "bystander", "--index", "11"});
    const std::vector<Json> all = json_lines(s.vzcfg({"audit", "--json"}).out);
    ASSERT_EQ(all.size(), 3u);
    ASSERT_EQ(all[1]["key"], Json({{"label", "intruder"}, {"index", 10}})) << all[1].dump();
    const struct {
      const char *key;
      Lines seqs;
    } cases[] = {
        {"victim", {"1", "2"}}, {"intruder", {"2"}}, {"10", {"1", "2"}},
        {"11", {"3"}},          {"nobody", {}},
    };
    for (bool direct : {false, true}) {
      if (direct) s.stop();
      for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + (direct ? " --db" : ""));
        std::vector<std::string> args{"audit", "--json", "--key", c.key};
        if (direct) args.insert(args.begin(), {"--db", dir_ + "/conf.db"});
        EXPECT_EQ(summary(json_lines(vzcfg(dir_, args).out)), c.seqs);
      }
    }
  });
}

// The exit code of vzcfg_as when uid may not run the build's programs.
constexpr int kOutOfReach = 97;

// What the trail reader says of the trail at path, asked as uid in a child.
std::string trail_problem_as(uid_t uid, const std::string &path) {
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    if (setgroups(0, nullptr) != 0 || setgid(0) != 0 || setuid(uid) != 0) _exit(99);
    vztools::TrailOptions o;
    o.path = path;
    const std::string problem = vztools::trail_read_problem(o);
    (void)!write(out[1], problem.data(), problem.size());
    _exit(0);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  waitpid(pid, nullptr, 0);
  return text;
}

// Runs vzcfg as uid (of root's group, as the daemon's socket needs) in a
// child; its exit code and standard error.
ProgramResult vzcfg_as(uid_t uid, const std::string &dir, const std::vector<std::string> &args) {
  int err[2];
  EXPECT_EQ(pipe(err), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(err[0]);
    if (setgroups(0, nullptr) != 0 || setgid(0) != 0 || setuid(uid) != 0) _exit(99);
    // A build tree out of uid's reach (a clone under /root) cannot run.
    if (access(VZ_BINARY_DIR "/vzcfg", X_OK) != 0) _exit(kOutOfReach);
    const ProgramResult r = vzcfg(dir, args);
    (void)!write(err[1], r.err.data(), r.err.size());
    _exit(r.exit_code < 0 ? 98 : r.exit_code);
  }
  close(err[1]);
  ProgramResult r;
  char buf[4096];
  for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;)
    r.err.append(buf, static_cast<size_t>(n));
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST_F(AuditReaders, ATrailThatCannotBeReadIsAnErrorNotAnEmptyHistory) {
  isolated([&] {
    const std::string trail = dir_ + "/conf.db.audit";
    {
      vz::test::Session s(dir_);
      s.start();
      s.ok({"filter-map", "set", "a"});
    }
    if (root()) {
      // A user who may read the database but not the trail.
      ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
      ASSERT_EQ(chmod((dir_ + "/conf.db").c_str(), 0644), 0);
      ASSERT_EQ(chmod(trail.c_str(), 0600), 0);
      const std::string own = dir_ + "/nobody";  // for its output files
      ASSERT_EQ(mkdir(own.c_str(), 0777), 0);
      ASSERT_EQ(chmod(own.c_str(), 0777), 0);
      const ProgramResult r = vzcfg_as(kNobody, own, {"--db", dir_ + "/conf.db", "audit"});
      if (r.exit_code == kOutOfReach) {  // the reader vzcfg runs, in a child of nobody's
        EXPECT_NE(trail_problem_as(kNobody, trail).find(trail + ": Permission denied"),
                  std::string::npos);
      } else {
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find(trail + ": Permission denied"), std::string::npos) << r.err;
      }
    }
    const std::string moved = dir_ + "/moved.audit";
    ASSERT_EQ(rename(trail.c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink(moved.c_str(), trail.c_str()), 0);
    const ProgramResult direct = vzcfg(dir_, {"--db", dir_ + "/conf.db", "audit"});
    EXPECT_EQ(direct.exit_code, 1);
    EXPECT_NE(direct.err.find("cannot read the audit trail: " + trail + ": a symbolic link"),
              std::string::npos)
        << direct.err;
    Vzd d(dir_);
    const ProgramResult through = vzcfg(dir_, {"audit"});
    EXPECT_EQ(through.exit_code, 1);
    EXPECT_EQ(through.out, "");
    EXPECT_NE(
        through.err.find("the daemon cannot read its audit trail: " + trail + ": a symbolic link"),
        std::string::npos)
        << through.err;
    EXPECT_NE(through.err.find("PSS2_ERR_IO"), std::string::npos) << through.err;
    EXPECT_TRUE(log_shows(d, "cannot read the audit trail: " + trail + ": a symbolic link"))
        << d.log();
  });
}

// One trusted user's idle subscriptions cannot take every slot: root (the
// daemon's own user here) still subscribes.
TEST_F(AuditReaders, ATrustedUsersSubscriptionsLeaveRootsSlots) {
  if (!root()) GTEST_SKIP() << "another user needs root";
  isolated([&] {
    Vzd d(dir_, vz::test::VzdStart().args({"--trust-uid", std::to_string(kNobody)}));
    const std::string sock = d.socket_path();
    int report[2], hold[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(hold), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(report[0]);
      close(hold[1]);
      if (setgroups(0, nullptr) != 0 || setgid(0) != 0 || setuid(kNobody) != 0) _exit(99);
      std::vector<std::unique_ptr<ChangeSubscription>> subs;
      int opened = 0;
      for (size_t i = 0; i < vzd::kMaxSubscribers; ++i) {
        subs.push_back(std::make_unique<ChangeSubscription>());
        opened += subs.back()->open(sock, SubscribeMode::kFromNow, 0, 0, 3000);
      }
      (void)!write(report[1], &opened, sizeof opened);
      char byte;
      (void)!read(hold[0], &byte, 1);  // until the test is done
      _exit(0);
    }
    close(report[1]);
    close(hold[0]);
    int opened = -1;
    ASSERT_EQ(read(report[0], &opened, sizeof opened), static_cast<ssize_t>(sizeof opened));
    EXPECT_EQ(opened, static_cast<int>(vzd::kMaxSubscribersPerUid));
    ChangeSubscription mine;
    EXPECT_TRUE(mine.open(sock, SubscribeMode::kFromNow, 0, 0, 3000))
        << mine.error() << " " << mine.refusal();
    EXPECT_TRUE(log_shows(d, "its user holds its share of the subscriber slots")) << d.log();
    close(hold[1]);
    close(report[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  });
}

}  // namespace
