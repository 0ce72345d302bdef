// End to end: how the daemon shares itself out and how it behaves at the
// edge of its resources. Trickling connections of another user, and of
// one process of the operator's own user, never starve the operator's
// calls, while more short-lived clients of one user than its share wait
// for slots rather than being refused; with its descriptors used up the daemon keeps serving what
// it holds without spinning, and accepts again once clients leave.
//
// Cases that change users need root and are skipped otherwise.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_client.h"
#include "support/programs.h"
#include "support/test_env.h"
#include "tools/vzd/server.h"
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
using std::chrono::milliseconds;

constexpr uid_t kNobody = 65534;

// A GET of the filter map "m" as one raw frame.
std::vector<uint8_t> get_frame() {
  std::vector<uint8_t> req(VZ_MSG_REQ_HDR_SIZE + sizeof(cert_en_filter_map_conf_t), 0);
  vz_wire_put32(req.data(), VZ_MSG_REQ_VERSION, VZ_MSG_VERSION);
  vz_wire_put32(req.data(), VZ_MSG_REQ_OPCODE, CERT_EN_MSG_FILTER_MAP_CONFIG);
  vz_wire_put32(req.data(), VZ_MSG_REQ_OP, CERT_EN_GET_REQ);
  vz_wire_put32(req.data(), VZ_MSG_REQ_LENGTH, sizeof(cert_en_filter_map_conf_t));
  req[VZ_MSG_REQ_HDR_SIZE] = 'm';
  return req;
}

int connect_to(const std::string &sock) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) {
    return fd;
  }
  if (fd >= 0) close(fd);
  return -1;
}

// Waits for the log to hold text (its lines may wait up to a second for
// the daemon's next flush).
bool log_shows(const Vzd &d, const std::string &text) {
  for (int i = 0; i < 300; ++i) {
    if (d.log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

// Runs body in a forked child (as uid when it is not ours) and returns its
// exit code, or -1 when it could not run.
pid_t spawn(uid_t uid, const std::function<int()> &body) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (uid != geteuid() && (setgroups(0, nullptr) != 0 || setgid(0) != 0 || setuid(uid) != 0)) {
    _exit(99);
  }
  _exit(body());
}

int wait_exit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// What one process's trickling connections saw.
struct Trickled {
  int refused = 0;    // closed by the daemon at once
  int cut = 0;        // closed once the time for a whole request had passed
  int open = 0;       // still open at the end
  int early_cut = 0;  // closed while its request was still within its time

  void add(const Trickled &o) {
    refused += o.refused;
    cut += o.cut;
    open += o.open;
    early_cut += o.early_cut;
  }
};

// Opens `count` connections and sends one byte of a request on each every
// 100 ms for `for_ms`; reports how each ended.
Trickled trickle(const std::string &sock, int count, int for_ms) {
  Trickled t;
  std::vector<int> fds;
  std::vector<Clock::time_point> first_byte;
  for (int i = 0; i < count; ++i) {
    const int fd = connect_to(sock);
    if (fd < 0) {
      ++t.refused;
      continue;
    }
    fds.push_back(fd);
    first_byte.push_back(Clock::now());
  }
  const auto end = Clock::now() + milliseconds(for_ms);
  const std::vector<uint8_t> req = get_frame();
  size_t sent = 0;
  while (Clock::now() < end) {
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i] < 0) continue;
      char byte;
      const bool closed = recv(fds[i], &byte, 1, MSG_DONTWAIT) == 0 ||
                          send(fds[i], &req[sent % req.size()], 1, MSG_NOSIGNAL) < 0;
      if (!closed) continue;
      const auto lived = Clock::now() - first_byte[i];
      if (lived < milliseconds(500)) {
        ++t.refused;
      } else if (lived >= milliseconds(vzd::kRequestMs - 100)) {
        ++t.cut;
      } else {
        ++t.early_cut;
      }
      close(fds[i]);
      fds[i] = -1;
    }
    ++sent;
    std::this_thread::sleep_for(milliseconds(100));
  }
  for (int fd : fds) {
    if (fd >= 0) {
      ++t.open;
      close(fd);
    }
  }
  return t;
}

class DaemonLimits : public vz::test::DaemonTest {};

// Trickling peers hold every slot their share allows while the operator
// makes 20 calls, each from a process of its own, as vzcfg does.
TEST_F(DaemonLimits, TricklingConnectionsNeverStarveTheOperator) {
  struct Case {
    const char *what;
    uid_t uid;  // the tricklers' user
    int processes;
    int per_process;
    int accepted;  // of all their connections
    const char *refusal;
  };
  const int per_user = static_cast<int>(vzd::kMaxClientsPerUid);
  const int per_process = static_cast<int>(vzd::kMaxClientsPerPid);
  const Case cases[] = {
      {"another user's processes", kNobody, 8, 8, per_user, "its user holds its share"},
      {"one process of the operator's own user", geteuid(), 1, 32, per_process,
       "its process holds its share"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.uid != geteuid() && !root()) continue;
    isolated([&] {
      Vzd d(dir_, VzdStart().args({"--trust-uid", std::to_string(kNobody)}));
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
      ASSERT_EQ(set_map("m", "CN=m"), 0);
      int report[2];
      ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
      const std::string sock = d.socket();
      std::vector<pid_t> tricklers;
      for (int p = 0; p < c.processes; ++p) {
        tricklers.push_back(spawn(c.uid, [&] {
          const Trickled t = trickle(sock, c.per_process, vzd::kRequestMs + 1000);
          return write(report[1], &t, sizeof t) == static_cast<ssize_t>(sizeof t) ? 0 : 1;
        }));
      }
      close(report[1]);
      std::this_thread::sleep_for(milliseconds(300));
      // While every trickling connection is still within its time.
      int failed = 0, slow = 0;
      for (int i = 0; i < 20; ++i) {
        const auto t0 = Clock::now();
        failed += wait_exit(spawn(geteuid(), [] { return get_map("m") == 0 ? 0 : 1; })) != 0;
        slow += Clock::now() - t0 > std::chrono::seconds(1);
        std::this_thread::sleep_for(milliseconds(40));
      }
      EXPECT_EQ(failed, 0) << "operator calls failed of 20";
      EXPECT_EQ(slow, 0);
      Trickled all;
      for (pid_t p : tricklers) {
        Trickled t;
        EXPECT_EQ(read(report[0], &t, sizeof t), static_cast<ssize_t>(sizeof t));
        all.add(t);
        EXPECT_EQ(wait_exit(p), 0);
      }
      close(report[0]);
      EXPECT_EQ(all.refused, c.processes * c.per_process - c.accepted);
      EXPECT_EQ(all.cut, c.accepted);
      EXPECT_EQ(all.early_cut, 0);
      EXPECT_EQ(all.open, 0);
      EXPECT_TRUE(log_shows(d, c.refusal)) << d.log();
    });
  }
}

// More client processes of one user than its share, each holding its
// connection a while after its answer: those beyond the share wait for a
// slot instead of being refused, and every one gets its answer. Before,
// the surplus was closed at once, unread.
TEST_F(DaemonLimits, ClientsBeyondTheirUsersShareWaitForASlot) {
  isolated([&] {
    Vzd d(dir_);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_EQ(set_map("m", "CN=m"), 0);
    const std::string sock = d.socket();
    const int clients = static_cast<int>(vzd::kMaxClientsPerUid) + 16;
    std::vector<pid_t> kids;
    for (int i = 0; i < clients; ++i) {
      kids.push_back(spawn(geteuid(), [&] {
        const int fd = connect_to(sock);
        const std::vector<uint8_t> req = get_frame();
        uint8_t reply[VZ_MSG_REPLY_HDR_SIZE];
        if (fd < 0 || send(fd, req.data(), req.size(), MSG_NOSIGNAL) < 0 ||
            recv(fd, reply, sizeof reply, MSG_WAITALL) != static_cast<ssize_t>(sizeof reply)) {
          return 1;
        }
        std::this_thread::sleep_for(milliseconds(300));  // the slot stays taken
        return vz_wire_get32(reply, VZ_MSG_REPLY_STATUS) == 0 ? 0 : 2;
      }));
    }
    int answered = 0;
    for (const pid_t p : kids) answered += wait_exit(p) == 0;
    EXPECT_EQ(answered, clients);
    EXPECT_EQ(d.log().find("refused peer"), std::string::npos) << d.log();
  });
}

// A client that sends its next requests before their answers came (three
// frames in one write, then one cut in two) gets every answer, in order:
// the daemon reads what arrived at once and keeps what follows a frame.
TEST_F(DaemonLimits, RequestsSentAheadAreAnsweredInOrder) {
  isolated([&] {
    Vzd d(dir_);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_EQ(set_map("m", "CN=m"), 0);
    const int fd = connect_to(d.socket());
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> ahead;
    for (const char name : {'m', 'x', 'm', 'x'}) {  // "x": a map not there
      std::vector<uint8_t> one = get_frame();
      one[VZ_MSG_REQ_HDR_SIZE] = static_cast<uint8_t>(name);
      ahead.insert(ahead.end(), one.begin(), one.end());
    }
    const size_t cut = 3 * get_frame().size() + 7;
    ASSERT_EQ(send(fd, ahead.data(), cut, MSG_NOSIGNAL), static_cast<ssize_t>(cut));
    std::this_thread::sleep_for(milliseconds(50));
    ASSERT_EQ(send(fd, ahead.data() + cut, ahead.size() - cut, MSG_NOSIGNAL),
              static_cast<ssize_t>(ahead.size() - cut));
    std::vector<bool> found;
    for (int i = 0; i < 4; ++i) {
      uint8_t hdr[VZ_MSG_REPLY_HDR_SIZE];
      uint8_t answer[VZ_MSG_MAX_PAYLOAD];
      if (recv(fd, hdr, sizeof hdr, MSG_WAITALL) != static_cast<ssize_t>(sizeof hdr)) break;
      const uint32_t len = vz_wire_get32(hdr, VZ_MSG_REPLY_LENGTH);
      ASSERT_LE(len, sizeof answer);
      if (len > 0) {
        ASSERT_EQ(recv(fd, answer, len, MSG_WAITALL), static_cast<ssize_t>(len));
      }
      found.push_back(vz_wire_get32(hdr, VZ_MSG_REPLY_STATUS) == 0);
    }
    close(fd);
    EXPECT_EQ(found, (std::vector<bool>{true, false, true, false}));
  });
}

// utime + stime of pid, in clock ticks.
long cpu_ticks(pid_t pid) {
  const std::string stat = vz::test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  long utime = 0, stime = 0;
  // After the name: state, then fields 4 to 13, then utime and stime.
  if (std::sscanf(stat.c_str() + paren + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld",
                  &utime, &stime) != 2) {
    return -1;
  }
  return utime + stime;
}

// Under a limit of 32 descriptors, 40 clients (each a process of its own,
// each holding one connection with one request) use up what the daemon may
// open: it serves those it took, waits calmly with the rest in its backlog
// and takes new connections again once clients leave.
TEST_F(DaemonLimits, OutOfDescriptorsTheDaemonWaitsWithoutSpinningAndRecovers) {
  isolated([&] {
    Vzd d(dir_, VzdStart().open_files(32));
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_EQ(set_map("m", "CN=m"), 0);
    int answered[2], release[2];
    ASSERT_EQ(pipe2(answered, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    const std::string sock = d.socket();
    std::vector<pid_t> clients;
    for (int i = 0; i < 40; ++i) {
      clients.push_back(spawn(geteuid(), [&] {
        close(release[1]);
        const int fd = connect_to(sock);
        const std::vector<uint8_t> req = get_frame();
        if (fd < 0 || send(fd, req.data(), req.size(), MSG_NOSIGNAL) < 0) return 1;
        pollfd p[2] = {{fd, POLLIN, 0}, {release[0], POLLIN, 0}};
        uint8_t reply[VZ_MSG_REPLY_HDR_SIZE];
        if (poll(p, 2, 20000) > 0 && (p[0].revents & POLLIN) != 0 &&
            recv(fd, reply, sizeof reply, MSG_WAITALL) == static_cast<ssize_t>(sizeof reply)) {
          (void)!write(answered[1], "a", 1);
        }
        char byte;
        (void)!read(release[0], &byte, 1);  // until the test lets it go
        close(fd);
        return 0;
      }));
    }
    close(answered[1]);
    close(release[0]);
    ASSERT_TRUE(log_shows(d, "cannot accept connections")) << d.log();
    const long before = cpu_ticks(d.pid());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long after = cpu_ticks(d.pid());
    const double share = static_cast<double>(after - before) / (3.0 * sysconf(_SC_CLK_TCK));
    std::printf("vzd CPU over 3 s at descriptor exhaustion: %ld ticks, %.1f%% of a core\n",
                after - before, 100 * share);
    EXPECT_LT(share, 0.2);
    EXPECT_EQ(kill(d.pid(), 0), 0);
    // Those it took were answered; the rest wait in the backlog.
    int served = 0;
    char byte;
    fcntl(answered[0], F_SETFL, O_NONBLOCK);
    while (read(answered[0], &byte, 1) == 1) ++served;
    EXPECT_GT(served, 5);
    EXPECT_LT(served, 40);

    close(release[1]);
    for (pid_t p : clients) EXPECT_EQ(wait_exit(p), 0);
    close(answered[0]);
    // A new client (a process of its own: a new connection) is served again.
    bool again = false;
    for (int i = 0; i < 50 && !again; ++i) {
      again = wait_exit(spawn(geteuid(), [] { return get_map("m") == 0 ? 0 : 1; })) == 0;
      if (!again) std::this_thread::sleep_for(milliseconds(100));
    }
    EXPECT_TRUE(again);
    EXPECT_TRUE(log_shows(d, "accepting connections again")) << d.log();
    const std::string log = d.log();
    size_t waits = 0;
    for (size_t at = log.find("cannot accept"); at != std::string::npos;
         at = log.find("cannot accept", at + 1)) {
      ++waits;
    }
    EXPECT_EQ(waits, 1u) << log;  // said once, not per attempt
  });
}

}  // namespace
