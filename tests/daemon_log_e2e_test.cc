// End to end: the daemon's log file. What may stand at its path (never a
// symlink, never a file with a second name, at start and at SIGHUP); its
// mode, size cap and reopening; reads counted, each with its own line
// only at the debug level; a flood of refused connections costs a
// few lines and a count; and lines lost to a full disk are counted once
// writing works again.
//
// Tests that change users or mount a file system need root (the private
// mount namespace gives it for the mount) and skip otherwise.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_client.h"
#include "support/programs.h"
#include "support/test_env.h"
#include "vererarevoziz.h"
#include "vzplat/msg.h"
#include "vzplat/settings.h"

namespace {

using vz::test::file_exists;
using vz::test::get_map;
using vz::test::read_file;
using vz::test::set_map;
using vz::test::Vzd;
using vz::test::VzdStart;

constexpr uid_t kNobody = 65534;

// Waits for the file to hold text (the daemon's lines may wait up to a
// second for its next flush).
bool file_shows(const std::string &path, const std::string &text) {
  for (int i = 0; i < 300; ++i) {
    if (read_file(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The sum of the numbers that open the text after each `before` in lines
// holding `after` too.
uint64_t sum_counts(const std::string &log, const std::string &before, const std::string &after) {
  uint64_t sum = 0;
  for (const std::string &line : lines_of(log)) {
    const size_t at = line.find(before);
    if (at == std::string::npos || line.find(after) == std::string::npos) continue;
    sum += std::strtoull(line.c_str() + at + before.size(), nullptr, 10);
  }
  return sum;
}

size_t lines_with(const std::string &log, const std::string &text) {
  size_t n = 0;
  for (const std::string &line : lines_of(log)) n += line.find(text) != std::string::npos;
  return n;
}

class DaemonLog : public vz::test::DaemonTest {
 protected:
  std::string log_path() const { return dir_ + "/vzd.log"; }
};

// A symlink or a second hard link at the log's path would let whoever
// planted it have the daemon append to a file of their choosing: refused
// at start and at SIGHUP, and nothing is written through it.
TEST_F(DaemonLog, TheLogFileIsNeverReachedThroughASymlinkOrASecondName) {
  const std::string victim = dir_ + "/victim";
  const struct {
    const char *what;
    int (*plant)(const char *, const char *);
    const char *why;
  } cases[] = {
      {"symlink", symlink, "it is a symbolic link"},
      {"hard link", link, "it has more than one hard link"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    vz::test::write_file(victim, "victim");
    unlink(log_path().c_str());
    ASSERT_EQ(c.plant(victim.c_str(), log_path().c_str()), 0);
    {
      Vzd d(dir_, VzdStart().may_fail());
      EXPECT_FALSE(d.running());
      EXPECT_EQ(d.exit_status(), 1);
      EXPECT_NE(d.err().find(c.why), std::string::npos) << d.err();
    }
    EXPECT_EQ(read_file(victim), "victim");

    // Planted while the daemon runs: SIGHUP refuses it too, and the lines
    // go to standard error instead.
    ASSERT_EQ(unlink(log_path().c_str()), 0);
    isolated([&] {
      Vzd d(dir_);
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
      ASSERT_EQ(unlink(log_path().c_str()), 0);
      ASSERT_EQ(c.plant(victim.c_str(), log_path().c_str()), 0);
      kill(d.pid(), SIGHUP);
      EXPECT_TRUE(
          file_shows(dir_ + "/vzd.err", std::string("cannot reopen the log file: ") + c.why))
          << d.err();
      EXPECT_EQ(set_map("m", "CN=m"), 0);
      EXPECT_EQ(d.stop(SIGTERM), 0);
    });
    EXPECT_EQ(read_file(victim), "victim");
  }
}

// At the default level a read served as asked is only counted (the count
// is written at the latest when the daemon stops), while a write keeps its
// line; at the debug level every request has one.
TEST_F(DaemonLog, ReadsAreCountedAndLoggedOneByOneOnlyAtTheDebugLevel) {
  struct Case {
    std::vector<std::string> args;
    size_t read_lines;  // lines of the 20 GETs of a present map
    uint64_t counted;   // reads in the count lines
  } cases[] = {{{}, 0, 20}, {{"--log-level", "info"}, 0, 20}, {{"--log-level", "debug"}, 20, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.empty() ? "default" : c.args[1]);
    isolated([&] {
      Vzd d(dir_, VzdStart().args(c.args));
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
      ASSERT_EQ(set_map("m", "CN=m"), 0);
      for (int i = 0; i < 20; ++i) ASSERT_EQ(get_map("m"), 0);
      EXPECT_EQ(d.stop(SIGTERM), 0);
      const std::string log = read_file(log_path());
      EXPECT_EQ(lines_with(log, "op 3 len 260 status 0x0"), 1u) << log;  // the SET
      EXPECT_EQ(lines_with(log, "op 1 len 260 status 0x0"), c.read_lines) << log;
      EXPECT_EQ(sum_counts(log, "vzd: ", "reads served in the last"), c.counted) << log;
    });
    vz::test::remove_tree(dir_);
    dir_ = vz::test::make_temp_dir("vzd-test");
  }
}

TEST_F(DaemonLog, TheLogIsCappedAndReopenedOnSighup) {
  isolated([&] {
    // Every request a line: the GETs fill the file to its cap.
    Vzd d(dir_, VzdStart().args({"--log-max-bytes", "4000", "--log-level", "debug"}));
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    struct stat st {};
    ASSERT_EQ(stat(log_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(get_map("missing"), CERT_EN_PSS_ERR_NOT_FOUND);
    d.stop(SIGTERM);  // writes what is buffered
    const std::string current = read_file(log_path());
    const std::string rotated = read_file(log_path() + ".1");
    EXPECT_LE(current.size(), 4000u);
    EXPECT_LE(rotated.size(), 4000u);
    EXPECT_GT(rotated.size(), 3000u);
    EXPECT_FALSE(file_exists(log_path() + ".2"));
    EXPECT_NE(current.find("stopped"), std::string::npos);

    // An external rotation: the file is moved away, SIGHUP, and the daemon
    // goes on in a new file.
    d.start();
    ASSERT_EQ(rename(log_path().c_str(), (dir_ + "/moved.log").c_str()), 0);
    kill(d.pid(), SIGHUP);
    EXPECT_TRUE(file_shows(log_path(), "log reopened"));
    EXPECT_EQ(kill(d.pid(), 0), 0);
    EXPECT_EQ(set_map("after-hup", "CN=h"), 0);
    EXPECT_TRUE(file_shows(log_path(), "request uid"));
    EXPECT_EQ(read_file(dir_ + "/moved.log").find("log reopened"), std::string::npos);
    EXPECT_EQ(d.stop(SIGTERM), 0);

    // The file removed without SIGHUP: the next rotation starts it again.
    d.start({"--log-max-bytes", "4000", "--log-level", "debug"});
    ASSERT_EQ(unlink(log_path().c_str()), 0);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(get_map("missing"), CERT_EN_PSS_ERR_NOT_FOUND);
    EXPECT_EQ(d.stop(SIGTERM), 0);
    EXPECT_NE(read_file(log_path()).find("stopped"), std::string::npos);
  });
}

// Connects to sock `count` times as user nobody, closing each connection
// at once; returns how many connects went through.
int knock_as_nobody(const std::string &sock, int count) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    int connected = 0;
    if (setgroups(0, nullptr) == 0 && setgid(0) == 0 && setuid(kNobody) == 0) {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
      for (int i = 0; i < count; ++i) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        connected += connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
        close(fd);
      }
    }
    (void)!write(report[1], &connected, sizeof connected);
    _exit(0);
  }
  close(report[1]);
  int connected = -1;
  (void)!read(report[0], &connected, sizeof connected);
  close(report[0]);
  waitpid(pid, nullptr, 0);
  return connected;
}

// 5,000 connects of an untrusted user cost at most a budget of lines a
// second, and the lines left out are counted: every refusal is accounted
// for, by a line of its own or in a count.
TEST_F(DaemonLog, AFloodOfRefusedConnectionsIsLoggedWithinABudget) {
  if (!root()) GTEST_SKIP() << "needs root to connect as another user";
  isolated([&] {
    Vzd d(dir_);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const size_t size_before = read_file(log_path()).size();
    const auto t0 = std::chrono::steady_clock::now();
    const int connected = knock_as_nobody(d.socket(), 5000);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_GT(connected, 0);
    // The count is written once the second of the last refusals is over.
    EXPECT_TRUE(file_shows(log_path(), "were not logged one by one"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(set_map("m", "CN=m"), 0);  // still serving
    EXPECT_EQ(d.stop(SIGTERM), 0);
    const std::string log = read_file(log_path());
    const size_t one_by_one = lines_with(log, "refused untrusted peer uid 65534");
    const uint64_t counted =
        sum_counts(log, "vzd: ", "more refused connections of untrusted peers");
    EXPECT_EQ(one_by_one + counted, static_cast<uint64_t>(connected)) << log;
    // At most one budget a second, for each second the flood lasted.
    EXPECT_LE(one_by_one, 10 * (static_cast<size_t>(seconds) + 2)) << seconds << " s";
    std::printf("%d refused connects in %.2f s: %zu lines one by one, %llu counted, %zu bytes\n",
                connected, seconds, one_by_one, static_cast<unsigned long long>(counted),
                log.size() - size_before);
  });
}

// The log on a small file system of its own: lines that do not fit while
// it is full are counted, and the first write after space returns says
// how many. Every request of that time is either whole in the log or
// among those counted.
TEST_F(DaemonLog, LinesLostToAFullDiskAreCountedWhenWritingWorksAgain) {
  isolated([&] {
    const std::string fs = dir_ + "/logfs";
    ASSERT_EQ(mkdir(fs.c_str(), 0700), 0);
    ASSERT_EQ(mount("vz-log", fs.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0) << strerror(errno);
    const std::string log = fs + "/vzd.log";
    Vzd d(dir_, VzdStart().args({"--log", log, "--log-level", "debug"}));
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_EQ(set_map("m", "CN=m"), 0);
    ASSERT_TRUE(file_shows(log, "request uid"));

    // Fill the file system.
    const std::string filler = fs + "/filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, "f", 1) > 0) {
    }
    close(fd);

    constexpr int kWhileFull = 200;  // far more than the log's last page still holds
    for (int i = 0; i < kWhileFull; ++i) ASSERT_EQ(get_map("missing"), CERT_EN_PSS_ERR_NOT_FOUND);
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));  // their flush failed
    ASSERT_EQ(unlink(filler.c_str()), 0);
    EXPECT_EQ(set_map("after", "CN=a"), 0);
    EXPECT_EQ(d.stop(SIGTERM), 0);

    const std::string text = read_file(log);
    char not_found[32];
    std::snprintf(not_found, sizeof not_found, "status 0x%x", CERT_EN_PSS_ERR_NOT_FOUND);
    size_t whole = 0;
    for (const std::string &line : lines_of(text)) {
      whole +=
          line.size() > std::strlen(not_found) &&
          line.compare(line.size() - std::strlen(not_found), std::string::npos, not_found) == 0;
    }
    const uint64_t lost = sum_counts(text, "vzd: error: ", "log lines were lost");
    EXPECT_GT(lost, 0u) << text;
    EXPECT_EQ(whole + lost, static_cast<uint64_t>(kWhileFull)) << text;
    EXPECT_EQ(lines_with(text, "log lines were lost"), 1u) << text;
    EXPECT_NE(text.find("No space left on device"), std::string::npos);
    // The note comes before the lines written after it, all whole.
    const size_t note = text.find("log lines were lost");
    EXPECT_LT(note, text.find("stopped"));
    EXPECT_EQ(text.back(), '\n');
  });
}

}  // namespace
