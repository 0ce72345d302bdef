// The client end of the message service (cmi_req_resp, as the client
// operations call it) against stand-in servers that answer wrongly, stay
// silent or are not there: every such call fails with -1 and an errno, and
// leaves the caller's record as it was.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.h"
#include "vererarevoziz.h"
#include "vzplat/msg.h"
#include "vzplat/msg_wire.h"
#include "vzplat/settings.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each test gets its own temporary directory, so socket paths never collide between tests. The
// platform settings are reset on both sides of a test because the socket path and the call limit
// belong to the process, not to the fixture.
class MsgClient : public ::testing::Test {
 protected:
  void SetUp() override {
    plat_reset();
    dir_ = vz::test::make_temp_dir("vz-msg");
  }
  void TearDown() override {
    plat_reset();
    vz::test::remove_tree(dir_);
  }
  std::string dir_;
};

// The record starts zeroed and a name too long for map_name is cut, still terminated.
cert_en_filter_map_conf_t filter_map(const char *name) {
  cert_en_filter_map_conf_t m{};
  std::snprintf(m.map_name, sizeof m.map_name, "%s", name);
  return m;
}

// A stand-in server on the socket path: it accepts one connection, reads
// the request and then answers with the given bytes (none: stays silent).
class FakeServer {
 public:
  FakeServer(const std::string &path, std::vector<uint8_t> reply, bool silent)
      : path_(path), reply_(std::move(reply)), silent_(silent) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // A socket file left at the path would make bind fail with EADDRINUSE.
    unlink(path.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // Listening starts before the constructor returns, so a client may connect at once: the kernel
    // queues the connection until the thread accepts it.
    EXPECT_EQ(listen(fd_, 4), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeServer() {
    // Wakes an accept still waiting when no client ever came; otherwise the join would hang. The
    // descriptor is closed only after the join, since the thread uses it until then.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    unlink(path_.c_str());
  }

 private:
  void serve() {
    const int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    uint8_t buf[VZ_MSG_REQ_HDR_SIZE + 260];
    // Waits for a header plus 260 bytes, or for the client to hang up, so the answer follows the
    // whole request.
    recv(c, buf, sizeof buf, MSG_WAITALL);
    if (silent_) {
      char byte;
      recv(c, &byte, 1, 0);  // until the client gives up
    } else {
      // An empty reply sends nothing, so the close below is all the client sees. MSG_NOSIGNAL
      // keeps a client that already left from killing the test with SIGPIPE.
      send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    }
    close(c);
  }
  std::string path_;
  std::vector<uint8_t> reply_;
  bool silent_;
  int fd_ = -1;
  std::thread thread_;
};

// Status goes at offset 0 and payload length at offset 4; a status of -1 travels as 0xffffffff.
std::vector<uint8_t> reply_header(int32_t status, uint32_t len) {
  std::vector<uint8_t> r(VZ_MSG_REPLY_HDR_SIZE);
  vz_wire_put32(r.data(), 0, static_cast<uint32_t>(status));
  vz_wire_put32(r.data(), 4, len);
  return r;
}

TEST_F(MsgClient, BrokenRepliesAreProtocolErrorsAndTheRecordStaysAsItWas) {
  const std::string sock = dir_ + "/fake.sock";
  plat_set_socket_path(sock.c_str());
  std::vector<uint8_t> cut = reply_header(0, 260);
  // The header promises 260 bytes but only 100 follow, so the stream ends 160 short.
  cut.resize(cut.size() + 100, 0xee);
  struct Case {
    const char *what;
    std::vector<uint8_t> reply;
    int err;
    int unanswered;  // the request went out, no whole answer came back
  };
  // Only the last case delivers a complete answer, a bare header with a failure status, so it
  // alone expects unanswered to be 0.
  const Case cases[] = {
      {"cut answer", cut, EPROTO, 1},
      {"answer shorter than the request", reply_header(0, 10), EPROTO, 1},
      {"answer over the limit", reply_header(0, VZ_MSG_MAX_PAYLOAD + 1), EPROTO, 1},
      {"cut header", std::vector<uint8_t>(5, 0), EPROTO, 1},
      {"closed at once", {}, ECONNRESET, 1},
      {"status -1", reply_header(-1, 0), EREMOTEIO, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Destroyed at the end of each round, which joins its thread and frees the path for the next
    // server.
    FakeServer server(sock, c.reply, false);
    cert_en_filter_map_conf_t m = filter_map("x");
    const cert_en_filter_map_conf_t before = m;
    // Cleared so that a value from an earlier round cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(cmi_cert_en_filter_map_config(0, CERT_EN_GET_REQ, &m, 0, 0, 0), -1);
    EXPECT_EQ(errno, c.err);
    EXPECT_EQ(plat_msg_last_unanswered(), c.unanswered);
    EXPECT_EQ(std::memcmp(&m, &before, sizeof m), 0);
  }
}

// The call ends at the client operation's time-out (10 s), or sooner at
// the process's limit.
TEST_F(MsgClient, ASilentDaemonEndsTheCallAtTheBound) {
  const std::string sock = dir_ + "/silent.sock";
  plat_set_socket_path(sock.c_str());
  struct Case {
    uint32_t limit_ms;
    std::chrono::milliseconds at_least, below;
  };
  // A limit of 0 leaves the operation's own 10 s in force, hence the window from 9.5 to 12 s; 300
  // ms must cut the call short, with 10 ms of slack below.
  for (const Case &c :
       {Case{0, std::chrono::milliseconds(9500), std::chrono::milliseconds(12000)},
        Case{300, std::chrono::milliseconds(290), std::chrono::milliseconds(3000)}}) {
    SCOPED_TRACE(c.limit_ms);
    plat_set_msg_call_limit_ms(c.limit_ms);
    FakeServer server(sock, {}, true);
    cert_en_filter_map_conf_t m = filter_map("x");
    const auto t0 = Clock::now();
    errno = 0;
    EXPECT_EQ(cmi_cert_en_filter_map_config(0, CERT_EN_GET_REQ, &m, 0, 0, 0), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(plat_msg_last_unanswered(), 1);
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
  }
}

TEST_F(MsgClient, NoDaemonAndTheShellMessage) {
  plat_set_socket_path((dir_ + "/nobody-here.sock").c_str());
  cert_en_filter_map_conf_t m = filter_map("x");
  // With no socket file nothing is sent, so unanswered stays 0. Only the positive handle, 4, gets
  // a message on stderr, exactly one line naming the error; 0 and -1 print nothing.
  for (int32_t handle : {0, -1, 4}) {
    ::testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(cmi_cert_en_filter_map_config(0, CERT_EN_GET_REQ, &m, handle, 0, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(plat_msg_last_unanswered(), 0);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    if (handle > 0) {
      EXPECT_NE(printed.find("ENOENT"), std::string::npos) << printed;
      EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
    } else {
      EXPECT_EQ(printed, "");
    }
  }
}

}  // namespace
