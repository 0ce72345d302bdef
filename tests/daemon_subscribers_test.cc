// The daemon's change-stream subscribers (tools/vzd/subscribers.h) on
// socket pairs, with a trail written by the test: the slots' shares among
// users, a subscriber that stops reading losing its slot, loss notices in
// sequence position (live and from the trail's loss lines, v2 only), a
// subscription of another epoch getting the whole history after a
// new-epoch notice, and the v1 stream left as it was.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/change_stream.h"
#include "format/big_endian.h"
#include "subscribers.h"
#include "vzplat/msg_wire.h"

namespace {

using vzd::Subscribers;
using vztools::FrameType;
using vztools::SubscribeMode;
using vztools::SubscribeRequest;

constexpr uid_t kOwnUid = 997;  // the daemon's user in these tests

// The client end of one subscriber: its answer and its frames as text.
class Client {
 public:
  // Makes the connected pair. fd_ stays with the client, and the other end goes to
  // Subscribers::add().
  Client() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    fd_ = sv[0];
    daemon_end_ = sv[1];
  }
  // Closes only the client's end. The daemon end belongs to the subscribers once it was passed to
  // add(), so closing it here too could hit a descriptor number already in use again.
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  // The end the subscribers take over (and close).
  int daemon_end() const { return daemon_end_; }
  // Reads what has arrived: the reply first, then frames.
  void read_some() {
    uint8_t buf[65536];
    for (;;) {
      const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      // MSG_DONTWAIT makes recv() return -1 when nothing is waiting, which just ends this read.
      // Only 0, the peer's close, sets closed_, and it stays set on later calls.
      if (n <= 0) {
        closed_ = closed_ || n == 0;
        return;
      }
      bytes_.insert(bytes_.end(), buf, buf + n);
      // take_reply() removes the reply from bytes_ once it is whole, so whatever is left after it
      // is frames. One recv() may bring both.
      take_reply();
      if (reply_done_ && !bytes_.empty()) {
        EXPECT_TRUE(
            decoder_.feed(bytes_.data(), bytes_.size(),
                          [this](const vztools::StreamFrame &f) { frames.push_back(text(f)); }))
            << decoder_.error();
        // The decoder has been given everything, so the bytes must not be fed again. A frame split
        // between two reads is completed inside decoder_, which is why it is a member and not a
        // local.
        bytes_.clear();
      }
    }
  }
  bool closed() const { return closed_; }
  // Length of the answer as the reply header gives it. The tests use it to tell the v1 answer from
  // the longer v2 one.
  uint32_t answer_len = 0;
  vztools::SubscribeAnswer answer;
  std::vector<std::string> frames;

 private:
  // Does nothing until the header and the whole answer have arrived. It may run several times on a
  // growing bytes_, and it reads the length afresh each time.
  void take_reply() {
    if (reply_done_ || bytes_.size() < VZ_MSG_REPLY_HDR_SIZE) return;
    answer_len = vz_wire_get32(bytes_.data(), VZ_MSG_REPLY_LENGTH);
    if (bytes_.size() < VZ_MSG_REPLY_HDR_SIZE + answer_len) return;
    EXPECT_TRUE(vztools::decode_subscribe_answer(bytes_.data() + VZ_MSG_REPLY_HDR_SIZE, answer_len,
                                                 &answer));
    bytes_.erase(bytes_.begin(), bytes_.begin() + VZ_MSG_REPLY_HDR_SIZE + answer_len);
    reply_done_ = true;
  }
  // Reduces a frame to a short string so that a whole stream can be compared with a list. A record
  // keeps only its sequence number; its other fields are not checked.
  static std::string text(const vztools::StreamFrame &f) {
    switch (f.type) {
      case FrameType::kRecord:
        return "record " + std::to_string(vztools::line_seq(std::string(f.payload)));
      case FrameType::kHistoryLater:
        return "later " + std::to_string(f.oldest_seq);
      case FrameType::kLive:
        return "live";
      case FrameType::kOverrun:
        return "overrun";
      case FrameType::kLost:
        return "lost " + std::to_string(f.lost_first) + ".." + std::to_string(f.lost_last) + " " +
               std::string(f.reason);
      case FrameType::kNewEpoch:
        return "epoch " + std::to_string(f.asked_epoch) + " -> " + std::to_string(f.new_epoch);
    }
    return "?";
  }
  int fd_ = -1, daemon_end_ = -1;
  // Received bytes not yet used: the reply while it is incomplete, then frames on their way to the
  // decoder.
  std::vector<uint8_t> bytes_;
  bool reply_done_ = false, closed_ = false;
  vztools::StreamDecoder decoder_;
};

std::string record(uint64_t seq) {
  return "{\"seq\":" + std::to_string(seq) + ",\"time_ms\":1,\"table\":\"filter-map\"}";
}

// A trail line saying that first to last, both included, were lost. Its epoch is sixteen zeros, in
// line with epoch 0, which the tests ask for as the trail's own.
std::string loss_line(uint64_t first, uint64_t last, const std::string &reason) {
  return "{\"seq_lost\":{\"first\":" + std::to_string(first) + ",\"last\":" + std::to_string(last) +
         ",\"reason\":\"" + reason + "\"},\"time_ms\":1,\"epoch\":\"" + std::string(16, '0') +
         "\"}";
}

class SubscribersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the final name into this buffer, so it has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/vz-subs-XXXXXX";
    dir_ = mkdtemp(tmpl);
    options_.path = dir_ + "/conf.db.audit";
  }
  void TearDown() override {
    trail_.close();
    (void)!system(("rm -rf " + dir_).c_str());
  }
  // The trail holds these lines, and is open for the subscribers.
  void write_trail(const std::vector<std::string> &lines) {
    std::ofstream out(options_.path);
    for (const std::string &l : lines) out << l << '\n';
    out.close();
    ASSERT_TRUE(trail_.open(options_)) << trail_.error();
  }
  // The last field tells the versions apart. A v1 request has no epoch to give, so it is 0 here.
  static SubscribeRequest v1(SubscribeMode mode, uint64_t seq) { return {mode, seq, 0, false}; }
  static SubscribeRequest v2(SubscribeMode mode, uint64_t seq, uint64_t epoch) {
    return {mode, seq, epoch, true};
  }
  // Turns of the daemon's loop that replay the histories and send what
  // the clients' sockets take, while the clients read.
  static void settle(Subscribers &subs, std::vector<Client *> clients) {
    // A fixed number of turns with a zero poll timeout, so this never waits. The clients read
    // before each poll, which makes room in their sockets for what serve() sends next. The poll
    // list is rebuilt each turn because the set of subscribers can change.
    for (int i = 0; i < 50; ++i) {
      subs.step_history();
      for (Client *c : clients) c->read_some();
      std::vector<pollfd> fds;
      subs.add_pollfds(&fds);
      poll(fds.data(), fds.size(), 0);
      subs.serve(fds.data(), fds.size());
    }
  }
  std::string dir_;
  vztools::TrailOptions options_;
  vztools::AuditTrail trail_;
};

using Frames = std::vector<std::string>;

TEST_F(SubscribersTest, SlotsAreSharedAndTheLastAreKeptForRootAndTheDaemonsUser) {
  write_trail({});
  struct Case {
    const char *what;
    std::vector<uid_t> before;  // subscribers already served, by user
    uid_t asking;
    bool refused;
  };
  const std::vector<uid_t> share(vzd::kMaxSubscribersPerUid, 1000);
  // Users other than root and the daemon's, at their shares, in all but
  // the two slots kept.
  std::vector<uid_t> fourteen;
  // Adds whole shares, user by user, so it can go past the target when that is no multiple of a
  // share. The resize below cuts the excess, leaving the last user under its share.
  for (uid_t u = 1000; fourteen.size() < vzd::kMaxSubscribers - 2; ++u) {
    for (size_t k = 0; k < vzd::kMaxSubscribersPerUid; ++k) fourteen.push_back(u);
  }
  fourteen.resize(vzd::kMaxSubscribers - 2);
  std::vector<uid_t> with_root = fourteen;
  with_root.push_back(0);
  // Root in all slots but one, which is the one kept for the daemon's user.
  std::vector<uid_t> all_root(vzd::kMaxSubscribers - 1, 0);
  const Case cases[] = {
      {"a user within its share", {1000, 1000, 1000}, 1000, false},
      {"a user beyond its share", share, 1000, true},
      {"another user beside it", share, 1001, false},
      {"other users leave root a slot", fourteen, 0, false},
      {"and the daemon's user one", fourteen, kOwnUid, false},
      {"but take neither", fourteen, 1100, true},
      {"root keeps the daemon's user's", with_root, 0, true},
      {"the daemon's user takes it", with_root, kOwnUid, false},
      {"root is not held to a share", {0, 0, 0, 0, 0, 0}, 0, false},
      {"but leaves the daemon's user's", all_root, 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Subscribers subs(vzd::kQueueBytes, kOwnUid);
    std::vector<std::unique_ptr<Client>> clients;
    for (uid_t u : c.before) {
      // A null answer means there is a slot. Each earlier subscriber is asked for as well, so the
      // order in a case's list must itself be one that the rules allow.
      ASSERT_EQ(subs.no_slot_for(u), nullptr) << u;
      clients.push_back(std::make_unique<Client>());
      subs.add(clients.back()->daemon_end(), u, 1, v1(SubscribeMode::kFromNow, 0), trail_);
    }
    EXPECT_EQ(subs.no_slot_for(c.asking) != nullptr, c.refused);
  }
  // Root as the daemon's own user may take every slot.
  Subscribers subs(vzd::kQueueBytes, 0);
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < vzd::kMaxSubscribers; ++i) {
    ASSERT_EQ(subs.no_slot_for(0), nullptr) << i;
    clients.push_back(std::make_unique<Client>());
    subs.add(clients.back()->daemon_end(), 0, 1, v1(SubscribeMode::kFromNow, 0), trail_);
  }
  EXPECT_NE(subs.no_slot_for(0), nullptr);
}

TEST_F(SubscribersTest, ASubscriberThatStopsReadingLosesItsSlot) {
  write_trail({});
  Subscribers subs(vzd::kQueueBytes, kOwnUid, 100);
  Client idle, reading;
  subs.add(idle.daemon_end(), 1000, 1, v2(SubscribeMode::kFromNow, 0, 0), trail_);
  subs.add(reading.daemon_end(), 1000, 2, v2(SubscribeMode::kFromNow, 0, 0), trail_);
  // Far more than the sockets take: the rest waits in the queues.
  const std::string big = "{\"seq\":1,\"pad\":\"" + std::string(4000, 'x') + "\"}";
  // 40 lines of 4018 bytes, about 160 KB for each subscriber.
  for (int i = 0; i < 40; ++i) subs.publish(big);
  // One turn of the loop without history. The poll waits up to 10 ms, so time passes for the
  // subscriber that does not read, and sweep() runs after serve() has sent what it could.
  const auto turn = [&subs] {
    std::vector<pollfd> fds;
    subs.add_pollfds(&fds);
    poll(fds.data(), fds.size(), 10);
    subs.serve(fds.data(), fds.size());
    subs.sweep();
  };
  // Only one client reads here, so the other's queue stays blocked while its neighbour's drains.
  for (int round = 0; round < 30; ++round) {
    reading.read_some();
    turn();
  }
  // Told it overran; its notice goes out once it reads again.
  for (int round = 0; round < 30 && !idle.closed(); ++round) {
    idle.read_some();
    turn();
  }
  EXPECT_TRUE(idle.closed());
  // Stops the test here if nothing came, since back() on an empty vector is undefined.
  ASSERT_FALSE(idle.frames.empty());
  EXPECT_EQ(idle.frames.back(), "overrun");
  EXPECT_EQ(subs.size(), 1u);
  // The live notice and the 40 records: the other subscriber's overrun cost this one nothing.
  EXPECT_EQ(reading.frames.size(), 41u);
  EXPECT_FALSE(reading.closed());
}

TEST_F(SubscribersTest, LossesArriveInSequencePositionForV2Only) {
  write_trail({record(9)});
  Subscribers subs(vzd::kQueueBytes, kOwnUid);
  Client old_client, new_client;
  subs.add(old_client.daemon_end(), 0, 1, v1(SubscribeMode::kFromNow, 0), trail_);
  subs.add(new_client.daemon_end(), 0, 2, v2(SubscribeMode::kFromNow, 0, 0), trail_);
  subs.publish(record(10));
  // Published between 10 and 12, and the v2 client must see it exactly there. The v1 client sees
  // 10 followed by 12, with no frame for the gap.
  subs.publish_lost(11, 11, "the disk was full");
  subs.publish(record(12));
  settle(subs, {&old_client, &new_client});
  EXPECT_EQ(old_client.answer_len, vztools::kSubscribeAnswerSize);
  EXPECT_EQ(new_client.answer_len, vztools::kSubscribeAnswerSizeV2);
  EXPECT_EQ(old_client.frames, (Frames{"live", "record 10", "record 12"}));
  EXPECT_EQ(new_client.frames,
            (Frames{"live", "record 10", "lost 11..11 the disk was full", "record 12"}));
}

TEST_F(SubscribersTest, HistoryCarriesTheTrailsLossLinesAndOtherEpochsGetItAll) {
  // Number 6 is missing with no loss line to account for it. The expected streams below go from 5
  // to 7 without a notice, so only losses written in the trail are reported.
  write_trail({record(1), record(2), loss_line(3, 4, "numbers reserved before an unclean stop"),
               record(5), record(7)});
  ASSERT_EQ(trail_.next_seq(), 8u);
  // A loss is cut to the part asked for: from 4, the line for 3..4 becomes 4..4. Epoch 0x77 is 119
  // in the notice, and the replay then starts at 1 although 6 was asked for, as a number from
  // another epoch means nothing in this one. From now there is no history to replay, so no notice
  // comes either.
  const struct {
    const char *what;
    SubscribeRequest req;
    Frames frames;
  } cases[] = {
      {"v1 from 2: records only, as before",
       v1(SubscribeMode::kFromSeq, 2),
       {"record 2", "record 5", "record 7", "live"}},
      {"v2 from 2 of this epoch",
       v2(SubscribeMode::kFromSeq, 2, 0),
       {"record 2", "lost 3..4 numbers reserved before an unclean stop", "record 5", "record 7",
        "live"}},
      {"v2 from inside the loss",
       v2(SubscribeMode::kFromSeq, 4, 0),
       {"lost 4..4 numbers reserved before an unclean stop", "record 5", "record 7", "live"}},
      {"v2 of another epoch: the whole history",
       v2(SubscribeMode::kFromSeq, 6, 0x77),
       {"epoch 119 -> 0", "record 1", "record 2",
        "lost 3..4 numbers reserved before an unclean stop", "record 5", "record 7", "live"}},
      {"v2 from now of another epoch: just live", v2(SubscribeMode::kFromNow, 6, 0x77), {"live"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Subscribers subs(vzd::kQueueBytes, kOwnUid);
    Client client;
    subs.add(client.daemon_end(), 0, 1, c.req, trail_);
    settle(subs, {&client});
    EXPECT_EQ(client.frames, c.frames);
    // The answer describes the trail and not the request, so these two are the same for all cases.
    EXPECT_EQ(client.answer.next_seq, 8u);
    EXPECT_EQ(client.answer.oldest_seq, 1u);
  }
}

// Two rotations while a replay reads the oldest file take the files it had
// yet to read: it is told where the history goes on.
TEST_F(SubscribersTest, AHistoryWhoseFilesRotateAwayWhileReadSaysWhereItGoesOn) {
  const auto file_of = [](const std::string &path, uint64_t from, uint64_t to) {
    std::ofstream out(path);
    for (uint64_t s = from; s <= to; ++s) out << record(s) << '\n';
  };
  // Shifts the files as a rotation does, oldest first, because rename() replaces its target and
  // another order would lose a file. The new current file holds the single record next.
  const auto rotate = [&](uint64_t next) {
    const std::string &p = options_.path;
    ASSERT_EQ(std::remove((p + ".2").c_str()), 0);
    ASSERT_EQ(std::rename((p + ".1").c_str(), (p + ".2").c_str()), 0);
    ASSERT_EQ(std::rename(p.c_str(), (p + ".1").c_str()), 0);
    file_of(p, next, next);
  };
  file_of(options_.path + ".2", 1, 100);
  file_of(options_.path + ".1", 101, 200);
  file_of(options_.path, 201, 210);
  ASSERT_TRUE(trail_.open(options_)) << trail_.error();
  Subscribers subs(vzd::kQueueBytes, kOwnUid);
  Client client;
  subs.add(client.daemon_end(), 0, 1, v2(SubscribeMode::kFromSeq, 1, 0), trail_);
  // One step must leave the replay unfinished, otherwise the rotations below would come too late
  // to take anything from it.
  ASSERT_TRUE(subs.step_history());  // within the oldest file
  // After this .2 holds 101 to 200, .1 holds 201 to 210 and the current file 211. The next
  // rotation removes 101 to 200, leaving 201 as the oldest record.
  rotate(211);
  rotate(212);
  settle(subs, {&client});
  Frames want;
  // 1 to 100 still arrive in full: the replay has their file open, and a removed file stays
  // readable through an open descriptor.
  for (uint64_t s = 1; s <= 100; ++s) want.push_back("record " + std::to_string(s));
  want.push_back("later 201");
  // 211 and 212 were never published to the subscribers; they come from the files the rotations
  // wrote, before the stream goes live.
  for (uint64_t s = 201; s <= 212; ++s) want.push_back("record " + std::to_string(s));
  want.push_back("live");
  EXPECT_EQ(client.frames, want);
}

}  // namespace
