// End to end, what the subagent makes of the notices a v2 change stream
// carries, against a stand-in daemon that answers the subscription and
// sends the frames each test scripts (the real daemon's side has tests of
// its own): a loss notice is logged with its range and reason, sent as
// vzrChangeRecordsLost in its place among the change notifications and
// counted in vzrLostRecords, and a gap no notice covered is logged; a
// state file from before epochs subscribes as epoch 0, and a new epoch is
// logged with both epochs, its history notified and its epoch kept.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/change_stream.h"
#include "support/snmp_e2e.h"
#include "support/snmp_notify.h"
#include "support/snmp_trapsink.h"
#include "vzplat/msg_wire.h"

namespace {

using namespace vz::test::snmp_e2e;  // NOLINT: the tests' shared vocabulary
using vz::test::sleep_ms;
using vz::test::SnmpScene;
using vz::test::TrapSink;
using vz::test::snmp_notify::kWait;
using vz::test::snmp_notify::of_kind;
using vztools::SubscribeAnswer;
using vztools::SubscribeRequest;

// A record frame of a trustpoint set that the daemon carried out.
std::string record_frame(uint64_t seq, const std::string &label) {
  const std::string json = "{\"seq\":" + std::to_string(seq) +
                           ",\"time_ms\":0,\"table\":\"trustpoint\",\"key\":{\"label\":\"" + label +
                           "\",\"index\":0},\"operation\":\"set\",\"status\":\"CERT_EN_OK\","
                           "\"status_value\":0,\"changes\":[]}";
  uint8_t hdr[vztools::kStreamHdrSize];
  vztools::encode_frame_header(hdr, vztools::FrameType::kRecord, json.size());
  return std::string(reinterpret_cast<const char *>(hdr), sizeof hdr) + json;
}

std::string live_frame() {
  uint8_t hdr[vztools::kStreamHdrSize];
  vztools::encode_frame_header(hdr, vztools::FrameType::kLive, 0);
  return std::string(reinterpret_cast<const char *>(hdr), sizeof hdr);
}

// Listens on a socket of its own; answers every v2 subscription with
// `answer` and then sends `frames`, keeping the connection open; records
// each request. Stops (by its own thread's flag) when destroyed.
class StandInDaemon {
 public:
  StandInDaemon(std::string path, SubscribeAnswer answer, std::string frames)
      : path_(std::move(path)), answer_(answer), frames_(std::move(frames)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~StandInDaemon() {
    stop_ = true;
    thread_.join();
    for (int fd : connections_) close(fd);
    close(listener_);
    unlink(path_.c_str());
  }
  std::vector<SubscribeRequest> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) answer(fd);
    }
  }
  void answer(int fd) {
    connections_.push_back(fd);
    uint8_t msg[VZ_MSG_REQ_HDR_SIZE + vztools::kSubscribeRequestSizeV2] = {};
    const ssize_t n = recv(fd, msg, sizeof msg, MSG_WAITALL);
    SubscribeRequest req;
    if (n != static_cast<ssize_t>(sizeof msg) ||
        !vztools::decode_subscribe_request(msg + VZ_MSG_REQ_HDR_SIZE, n - VZ_MSG_REQ_HDR_SIZE,
                                           &req)) {
      return;  // a v1 request (12 bytes) is not answered: the subagent speaks v2
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(req);
    }
    uint8_t reply[VZ_MSG_REPLY_HDR_SIZE + vztools::kSubscribeAnswerSizeV2];
    vz_wire_put32(reply, VZ_MSG_REPLY_STATUS, 0);
    vz_wire_put32(reply, VZ_MSG_REPLY_LENGTH, vztools::kSubscribeAnswerSizeV2);
    uint8_t a[vztools::kSubscribeAnswerSizeV2];
    vztools::encode_subscribe_answer(a, answer_);
    std::memcpy(reply + VZ_MSG_REPLY_HDR_SIZE, a, sizeof a);
    const std::string out =
        std::string(reinterpret_cast<const char *>(reply), sizeof reply) + frames_;
    EXPECT_EQ(send(fd, out.data(), out.size(), MSG_NOSIGNAL), static_cast<ssize_t>(out.size()));
  }

  std::string path_;
  SubscribeAnswer answer_;
  std::string frames_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<int> connections_;  // the serving thread's until it is joined
  std::mutex mu_;
  std::vector<SubscribeRequest> requests_;
};

class StreamNotices : public vz::test::snmp_notify::NotifyE2e {
 protected:
  // Runs body with snmptrapd, snmpd and vzsnmp (with a state file)
  // subscribed to a stand-in daemon that answers with answer and frames.
  void with_stand_in(SubscribeAnswer answer, const std::string &frames,
                     const std::function<void(SnmpScene &, TrapSink &, StandInDaemon &)> &body) {
    vz::test::run_in_store_namespace([&] {
      SnmpScene scene(VZ_BINARY_DIR, VZ_SOURCE_DIR, dir_);
      TrapSink sink(dir_);
      ASSERT_EQ(sink.start(), "");
      scene.add_snmpd_config(sink.snmpd_lines());
      StandInDaemon daemon(dir_ + "/stand-in.sock", answer, frames);
      ASSERT_EQ(scene.start_snmpd(), "");
      ASSERT_EQ(scene.start_subagent(VZ_BINARY_DIR "/vzsnmp", {"--state-file", state_file()},
                                     dir_ + "/stand-in.sock"),
                "");
      ASSERT_TRUE(
          log_says(scene, "subscribed to the daemon's change stream", std::chrono::seconds(5)))
          << scene.subagent_log();
      body(scene, sink, daemon);
    });
  }

  std::string state() const {
    std::ifstream in(state_file());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(StreamNotices, LostRecordsAreLoggedNotifiedInPlaceAndCounted) {
  constexpr uint64_t kEpoch = 0x1122334455667788;
  const std::string frames = live_frame() + record_frame(10, "a") +
                             vztools::lost_frame(11, 12, "lost after its write committed") +
                             record_frame(14, "b");
  with_stand_in({10, 1, kEpoch}, frames, [&](SnmpScene &scene, TrapSink &sink, StandInDaemon &) {
    const auto two = [](const auto &all) { return of_kind(all, false).size() >= 2; };
    ASSERT_TRUE(sink.wait_for(two, kWait)) << sink.log() << scene.subagent_log();
    const auto changes = of_kind(sink.changes(), false);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].first, 10u);
    EXPECT_EQ(changes[1].first, 14u);
    const auto losses = sink.losses();
    ASSERT_EQ(losses.size(), 2u) << "a trap and an inform\n" << sink.log();
    for (const auto &l : losses) {
      EXPECT_EQ(l.first, 11u);
      EXPECT_EQ(l.last, 12u);
      EXPECT_EQ(l.reason, "lost after its write committed");
    }
    // In its place: after change 10's notification, before change 14's.
    const std::string log = sink.log();
    const size_t lost_at = log.find(".1.3.6.1.3.2718.0.2");
    EXPECT_LT(log.find("2718.1.6.6.0 10"), lost_at) << log;
    EXPECT_GT(log.find("2718.1.6.6.0 14"), lost_at) << log;

    const std::string sub = scene.subagent_log();
    EXPECT_NE(sub.find("the daemon lost changes 11 to 12 (lost after its write committed)"),
              std::string::npos)
        << sub;
    EXPECT_NE(sub.find("changes 13 to 13 did not come"), std::string::npos) << sub;
    EXPECT_EQ(scalar_values(scene, {{6, 10}}), std::vector<std::string>{"2"}) << "vzrLostRecords";
    EXPECT_EQ(state(), "14 epoch 1122334455667788\n");
  });
}

// The state file of a subagent from before epochs names no epoch: it
// subscribes as epoch 0; the daemon's trail is of another, so its whole
// history is notified and its epoch kept.
TEST_F(StreamNotices, ANewEpochIsLoggedAndItsHistoryNotified) {
  std::ofstream(state_file()) << "500\n";
  constexpr uint64_t kEpoch = 0xbb;
  const std::string frames = vztools::new_epoch_frame(0, kEpoch) + record_frame(1, "a") +
                             record_frame(2, "b") + record_frame(3, "c") + live_frame();
  with_stand_in(
      {4, 1, kEpoch}, frames, [&](SnmpScene &scene, TrapSink &sink, StandInDaemon &daemon) {
        const auto three = [](const auto &all) { return of_kind(all, false).size() >= 3; };
        ASSERT_TRUE(sink.wait_for(three, kWait)) << sink.log() << scene.subagent_log();
        const auto got = of_kind(sink.changes(), false);
        ASSERT_EQ(got.size(), 3u);
        for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(got[i].first, i + 1);
        const auto requests = daemon.requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_TRUE(requests[0].v2);
        EXPECT_EQ(requests[0].seq, 501u);
        EXPECT_EQ(requests[0].epoch, 0u);
        EXPECT_NE(scene.subagent_log().find("epoch 00000000000000bb; the changes "
                                            "notified were of epoch 0000000000000000"),
                  std::string::npos)
            << scene.subagent_log();
        sleep_ms(200);
        EXPECT_EQ(state(), "3 epoch 00000000000000bb\n");
      });
}

}  // namespace
