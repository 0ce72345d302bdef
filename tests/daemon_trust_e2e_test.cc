// End to end: who may stand at either end of the daemon's socket. The
// socket directory, the directories above it and what may already lie at
// the socket path; a refused socket stops the start before the databases
// are touched; a listener of an untrusted user; one daemon's exit beside
// another's socket; the connection a process keeps, across a fork and
// across closes by the daemon.
//
// Tests that change users need root and skip otherwise.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_client.h"
#include "support/programs.h"
#include "support/raw_store.h"
#include "support/test_env.h"
#include "vererarevoziz.h"
#include "vzplat/msg.h"
#include "vzplat/msg_wire.h"
#include "vzplat/settings.h"

namespace {

using vz::test::get_map;
using vz::test::set_map;
using vz::test::Vzd;
using vz::test::VzdStart;
using Clock = std::chrono::steady_clock;
using vz::test::file_exists;
using vz::test::read_file;

constexpr uid_t kNobody = 65534;

sockaddr_un unix_addr(const std::string &path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  return addr;
}

int listen_at(const std::string &path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un addr = unix_addr(path);
  if (bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class DaemonTrust : public vz::test::DaemonTest {};

// The directory d is the socket's own directory, or one above it when the
// socket lives in d/sub. A refusal names the directory at fault (@ stands
// for d) and creates nothing below a directory it refused.
TEST_F(DaemonTrust, SocketDirectoryThePathToItAndWhatLiesAtThePath) {
  const std::string victim = dir_ + "/victim";
  using Prepare = std::function<void(const std::string &d, const std::string &sock)>;
  struct Case {
    const char *what;
    const char *below;  // "": the socket lives in d itself
    Prepare prepare;
    bool needs_root;
    const char *refusal;  // null: the daemon starts
  };
  auto dir_of = [](mode_t mode, uid_t owner) -> Prepare {
    return [mode, owner](const std::string &d, const std::string &) {
      mkdir(d.c_str(), 0700);
      chmod(d.c_str(), mode);
      if (owner != 0) {
        EXPECT_EQ(chown(d.c_str(), owner, owner), 0);
      }
    };
  };
  // d is a symlink, owned by owner, to a directory of this mode.
  auto link_to = [](mode_t mode, uid_t owner) -> Prepare {
    return [mode, owner](const std::string &d, const std::string &) {
      const std::string target = d + "-target";
      mkdir(target.c_str(), 0700);
      chmod(target.c_str(), mode);
      EXPECT_EQ(symlink(target.c_str(), d.c_str()), 0);
      if (owner != 0) {
        EXPECT_EQ(lchown(d.c_str(), owner, owner), 0);
      }
    };
  };
  const Case cases[] = {
      {"missing directory", "", [](const std::string &, const std::string &) {}, false, nullptr},
      {"directory others may write", "", dir_of(0777, 0), false,
       "its directory @ can be written by others"},
      {"directory its group may write", "", dir_of(0770, 0), false,
       "its directory @ can be written by others"},
      {"sticky directory others may write", "", dir_of(01777, 0), false,
       "its directory @ can be written by others"},
      {"directory of another user", "", dir_of(0755, kNobody), true,
       "its directory @ belongs to uid 65534"},
      {"a parent others may write", "sub", dir_of(0777, 0), false,
       "the directory @ on its path can be written by others"},
      {"a parent its group may write", "sub", dir_of(0770, 0), false,
       "the directory @ on its path can be written by others"},
      {"a sticky parent others may write, as /tmp", "sub", dir_of(01777, 0), false, nullptr},
      {"a parent of another user", "sub", dir_of(0755, kNobody), true,
       "the directory @ on its path belongs to uid 65534"},
      {"a sticky parent of another user", "sub", dir_of(01777, kNobody), true,
       "the directory @ on its path belongs to uid 65534"},
      {"a parent that is a link to a private directory", "sub", link_to(0755, 0), false, nullptr},
      {"a parent that is a link to a directory others may write", "sub", link_to(0777, 0), false,
       "the directory @-target on its path can be written by others"},
      {"a parent that is a link of another user", "sub", link_to(0755, kNobody), true,
       "the symbolic link @ on its path belongs to uid 65534"},
      {"a planted file", "",
       [](const std::string &d, const std::string &s) {
         mkdir(d.c_str(), 0755);
         vz::test::write_file(s, "planted");
       },
       false, "exists and is not a socket"},
      {"a planted symlink", "",
       [&victim](const std::string &d, const std::string &s) {
         mkdir(d.c_str(), 0755);
         vz::test::write_file(victim, "victim");
         EXPECT_EQ(symlink(victim.c_str(), s.c_str()), 0);
       },
       false, "exists and is not a socket"},
      {"a stale socket", "",
       [](const std::string &d, const std::string &s) {
         mkdir(d.c_str(), 0755);
         close(listen_at(s));  // bound, then nobody answers
       },
       false, nullptr},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !root()) continue;
    const std::string d = dir_ + "/run" + std::to_string(n++);
    const std::string sock_dir = *c.below == '\0' ? d : d + "/" + c.below;
    const std::string sock = sock_dir + "/vzd.sock";
    c.prepare(d, sock);
    struct stat before {};
    const bool was_there = lstat(sock.c_str(), &before) == 0;
    std::string refusal = c.refusal == nullptr ? "" : c.refusal;
    if (const size_t at = refusal.find('@'); at != std::string::npos) refusal.replace(at, 1, d);
    isolated([&] {
      Vzd vzd(dir_, VzdStart().sock(sock).may_fail());
      if (c.refusal == nullptr) {
        ASSERT_TRUE(vzd.running()) << vzd.err();
        EXPECT_EQ(set_map("m", "CN=m"), 0);
        return;
      }
      EXPECT_FALSE(vzd.running());
      EXPECT_EQ(vzd.exit_status(), 1);
      EXPECT_NE(vzd.err().find(refusal), std::string::npos) << vzd.err();
    });
    struct stat after {};
    if (c.refusal == nullptr) {
      ASSERT_EQ(stat(sock_dir.c_str(), &after), 0);
      EXPECT_EQ(after.st_mode & 0777, 0755u);
    } else if (was_there) {
      ASSERT_EQ(lstat(sock.c_str(), &after), 0);  // left as it was
      EXPECT_EQ(after.st_ino, before.st_ino);
    } else if (*c.below != '\0') {
      EXPECT_FALSE(file_exists(sock_dir));
    }
  }
  EXPECT_EQ(read_file(victim), "victim");
}

// A refused socket stops the start before the databases' start-up check:
// a damaged store the check would repair is left exactly as it was.
TEST_F(DaemonTrust, ARefusedSocketStopsTheStartBeforeAnyRepair) {
  auto vzcfg = [&](const std::vector<std::string> &args) {
    return vz::test::run_program(dir_, "vzcfg", args).exit_code;
  };
  const std::string conf = dir_ + "/conf.db";
  for (const char *label : {"a", "b"}) {
    ASSERT_EQ(vzcfg({"--db", "conf.db", "trustpoint", "set", label}), 0) << label;
  }
  // A crash between the record and its label map entry of "b".
  ASSERT_EQ(vz::test::raw_delete(conf, vz::test::label_key(3, 1, 0, "b")), 0u);
  ASSERT_EQ(vzcfg({"--db", "conf.db", "check"}), 1);
  const std::string stored = read_file(conf);
  const std::string open_dir = dir_ + "/open";
  ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
  auto backups = [&] {
    int found = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir_)) {
      found += e.path().filename().string().rfind("conf.db.bak-", 0) == 0;
    }
    return found;
  };
  isolated([&] {
    Vzd refused(dir_, VzdStart().sock(open_dir + "/vzd.sock").may_fail());
    EXPECT_FALSE(refused.running());
    EXPECT_EQ(refused.exit_status(), 1);
    EXPECT_NE(refused.err().find("can be written by others"), std::string::npos) << refused.err();
    EXPECT_EQ(refused.log().find("start-up"), std::string::npos) << refused.log();
  });
  EXPECT_TRUE(read_file(conf) == stored) << "the refused start changed the database";
  EXPECT_EQ(backups(), 0);
  EXPECT_EQ(vzcfg({"--db", "conf.db", "check"}), 1);
  isolated([&] {  // the same store, a good socket: repaired at start
    Vzd good(dir_);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_NE(good.log().find("start-up repair"), std::string::npos) << good.log();
  });
  EXPECT_EQ(backups(), 1);
  EXPECT_EQ(vzcfg({"--db", "conf.db", "check"}), 0);
}

TEST_F(DaemonTrust, ADaemonLeavingRemovesOnlyItsOwnSocket) {
  isolated([&] {
    Vzd first(dir_);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // Someone removes the first daemon's socket; a second daemon takes the
    // path; then the first one stops.
    ASSERT_EQ(unlink(first.socket_path().c_str()), 0);
    const std::string second_dir = dir_ + "/second";  // databases of its own
    ASSERT_EQ(mkdir(second_dir.c_str(), 0700), 0);
    Vzd second(second_dir, VzdStart().sock(first.socket_path()));
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_EQ(first.stop(SIGTERM), 0);
    EXPECT_TRUE(file_exists(second.socket_path()));
    EXPECT_EQ(set_map("after", "CN=a"), 0);
    // A live daemon's socket stops a third from starting.
    Vzd third(dir_, VzdStart().may_fail());
    EXPECT_FALSE(third.running());
    EXPECT_NE(third.err().find("another daemon answers"), std::string::npos);
    EXPECT_TRUE(file_exists(second.socket_path()));
  });
}

// A listener run as another user: it counts the bytes it receives on each
// connection within a second and answers a whole request with a status.
class Impostor {
 public:
  explicit Impostor(const std::string &dir) : sock_(dir + "/vzd.sock") {
    mkdir(dir.c_str(), 0755);
    EXPECT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
    int ready[2];
    EXPECT_EQ(pipe(report_), 0);
    EXPECT_EQ(pipe(ready), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(report_[0]);
      close(ready[0]);
      if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(99);
      const int lfd = listen_at(sock_);
      chmod(sock_.c_str(), 0666);
      (void)!write(ready[1], "r", 1);
      serve(lfd);
      _exit(0);
    }
    close(report_[1]);
    close(ready[1]);
    char byte;
    EXPECT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
  }
  ~Impostor() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(report_[0]);
  }
  const std::string &socket_path() const { return sock_; }
  // Bytes the impostor received on its next connection.
  long next_received() {
    long n = -1;
    EXPECT_EQ(read(report_[0], &n, sizeof n), static_cast<ssize_t>(sizeof n));
    return n;
  }

 private:
  void serve(int lfd) {
    for (;;) {
      const int c = accept(lfd, nullptr, nullptr);
      if (c < 0) return;
      uint8_t buf[VZ_MSG_REQ_HDR_SIZE + VZ_MSG_MAX_PAYLOAD];
      long got = 0;
      pollfd p{c, POLLIN, 0};
      while (poll(&p, 1, 1000) > 0) {
        const ssize_t n = recv(c, buf + got, sizeof buf - static_cast<size_t>(got), 0);
        if (n <= 0) break;
        got += n;
        if (got >= static_cast<long>(VZ_MSG_REQ_HDR_SIZE) &&
            got == static_cast<long>(VZ_MSG_REQ_HDR_SIZE + vz_wire_get32(buf, VZ_MSG_REQ_LENGTH))) {
          uint8_t reply[VZ_MSG_REPLY_HDR_SIZE] = {};
          vz_wire_put32(reply, VZ_MSG_REPLY_STATUS, CERT_EN_NOT_SUPPORTED);
          send(c, reply, sizeof reply, MSG_NOSIGNAL);
          break;
        }
      }
      (void)!write(report_[1], &got, sizeof got);
      close(c);
    }
  }
  std::string sock_;
  int report_[2] = {-1, -1};
  pid_t pid_ = -1;
};

TEST_F(DaemonTrust, AListenerOfAnotherUserGetsNothing) {
  if (!root()) GTEST_SKIP() << "needs root to listen as another user";
  Impostor impostor(dir_ + "/squatted");
  const std::string &sock = impostor.socket_path();
  plat_set_socket_path(sock.c_str());

  int err = 0;
  EXPECT_EQ(get_map("m", &err), -1);
  EXPECT_EQ(err, EPERM);
  EXPECT_EQ(impostor.next_received(), 0);
  const std::string why = plat_msg_last_failure();
  EXPECT_NE(why.find(sock), std::string::npos) << why;
  EXPECT_NE(why.find("uid 65534"), std::string::npos) << why;

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(set_map("m", "CN=forged", &err), -1);
  vsh_print_mts_error_message(1, err);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("uid 65534"), std::string::npos) << printed;
  EXPECT_EQ(impostor.next_received(), 0);

  const std::vector<std::string> commands[] = {
      {"trustpoint", "set", "corp-ca", "--param1", "7"},
      {"check"},  // the daemon-side check request
  };
  for (const auto &command : commands) {
    std::vector<std::string> args{"--socket", sock};
    args.insert(args.end(), command.begin(), command.end());
    const vz::test::ProgramResult r = vz::test::run_program(dir_, "vzcfg", args);
    EXPECT_EQ(r.exit_code, 3) << command[0] << ": " << r.err;
    EXPECT_NE(r.err.find(sock), std::string::npos) << command[0] << ": " << r.err;
    EXPECT_NE(r.err.find("uid 65534"), std::string::npos) << command[0] << ": " << r.err;
    EXPECT_EQ(impostor.next_received(), 0) << command[0];
  }

  // The daemon's user, once named in the platform setting, is trusted.
  plat_set_daemon_uid(kNobody);
  EXPECT_EQ(get_map("m"), static_cast<int32_t>(CERT_EN_NOT_SUPPORTED));
  EXPECT_EQ(impostor.next_received(),
            static_cast<long>(VZ_MSG_REQ_HDR_SIZE + sizeof(cert_en_filter_map_conf_t)));
}

// A listener that answers every request with its own bytes and counts
// connections and requests; on its first connection it closes after
// `replies` answers, having first read one more request when `read_more`.
class ClosingServer {
 public:
  ClosingServer(const std::string &path, int replies, bool read_more)
      : replies_(replies), read_more_(read_more) {
    lfd_ = listen_at(path);
    EXPECT_GE(lfd_, 0);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~ClosingServer() {
    shutdown(lfd_, SHUT_RDWR);
    if (const int c = current_.load(); c >= 0) shutdown(c, SHUT_RDWR);
    thread_.join();
    close(lfd_);
  }
  int connections() const { return connections_; }
  int requests() const { return requests_; }

 private:
  void accept_loop() {
    for (;;) {
      const int c = accept(lfd_, nullptr, nullptr);
      if (c < 0) return;
      const bool first = connections_++ == 0;
      current_ = c;
      serve(c, first ? replies_ : -1, first && read_more_);
      current_ = -1;
      close(c);
    }
  }
  // Reads whole requests and answers them, until the peer closes or, with
  // replies >= 0, after that many answers: at once (an idle close), or
  // after reading one more request (its answer is lost) when read_more.
  void serve(int c, int replies, bool read_more) {
    pollfd p{c, POLLIN, 0};
    for (int answered = 0;; ++answered) {
      if (replies >= 0 && answered == replies && !read_more) return;
      if (poll(&p, 1, 3000) <= 0) return;
      uint8_t hdr[VZ_MSG_REQ_HDR_SIZE];
      if (recv(c, hdr, sizeof hdr, MSG_WAITALL) != static_cast<ssize_t>(sizeof hdr)) return;
      const uint32_t len = vz_wire_get32(hdr, VZ_MSG_REQ_LENGTH);
      std::vector<uint8_t> out(VZ_MSG_REPLY_HDR_SIZE + len);
      const ssize_t got = recv(c, out.data() + VZ_MSG_REPLY_HDR_SIZE, len, MSG_WAITALL);
      if (got != static_cast<ssize_t>(len)) return;
      ++requests_;
      if (replies >= 0 && answered == replies) return;
      vz_wire_put32(out.data(), VZ_MSG_REPLY_LENGTH, len);
      send(c, out.data(), out.size(), MSG_NOSIGNAL);
    }
  }
  int replies_;
  bool read_more_;
  int lfd_ = -1;
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::atomic<int> current_{-1};
  std::thread thread_;
};

TEST_F(DaemonTrust, AKeptConnectionThatClosedResendsOnlyReads) {
  struct Case {
    const char *what;
    int replies;     // answers on the first connection before it closes
    bool read_more;  // it reads one more request first: that answer is lost
    bool second_is_set;
    int32_t rc;
    int err;
    int connections, requests;
  };
  const Case cases[] = {
      {"kept, reused", 1000, false, false, 0, 0, 1, 2},
      {"idle close, then a GET", 1, false, false, 0, 0, 2, 2},
      {"idle close, then a SET", 1, false, true, 0, 0, 2, 2},
      {"lost answer of a GET: sent again", 1, true, false, 0, 0, 2, 3},
      {"lost answer of a SET: never sent again", 1, true, true, -1, ECONNRESET, 1, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sock = dir_ + "/closing.sock";
    unlink(sock.c_str());
    plat_set_socket_path(sock.c_str());
    {
      ClosingServer server(sock, c.replies, c.read_more);
      ASSERT_EQ(get_map("first"), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let an idle close land
      int err = 0;
      const int32_t rc =
          c.second_is_set ? set_map("second", "CN=s", &err) : get_map("second", &err);
      EXPECT_EQ(rc, c.rc);
      if (c.rc == -1) {
        EXPECT_EQ(err, c.err);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(server.connections(), c.connections);
      EXPECT_EQ(server.requests(), c.requests);
    }
    EXPECT_EQ(get_map("nobody"), -1);  // the kept connection went with its server
  }
}

TEST_F(DaemonTrust, AForkedChildUsesAConnectionOfItsOwn) {
  isolated([&] {
    Vzd d(dir_, VzdStart().args({"--log-level", "debug"}));  // the reads' lines name the pids
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_EQ(set_map("m", "CN=m"), 0);  // the parent keeps this connection
    const pid_t child = fork();
    if (child == 0) _exit(get_map("m") == 0 && get_map("m") == 0 ? 0 : 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(get_map("m"), 0);  // the child's exit left the parent's connection whole
    d.stop(SIGTERM);
    // The daemon names the pid that opened each connection.
    const std::string log = d.log();
    const std::string child_line = "pid " + std::to_string(child) + " opcode";
    EXPECT_NE(log.find(child_line), std::string::npos) << log;
  });
}

}  // namespace
