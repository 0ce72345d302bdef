// The change stream's wire format (common/change_stream.h): the subscribe
// payloads' bytes stated apart from the codec, frames found whatever the
// bytes' split, malformed streams refused and nothing taken after them, any
// bytes decoded safely, and the client end against a listener of this test
// that refuses, answers, and ends the stream between frames or inside one;
// the v2 request, answer and its loss and new-epoch notices likewise.
#include "common/change_stream.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using vztools::ChangeSubscription;
using vztools::FrameType;
using vztools::StreamDecoder;
using vztools::StreamFrame;
using vztools::SubscribeMode;

// Appends v big end first, whatever the host's byte order: shifts of 24, 16, 8 and 0 turn 1 into
// 00 00 00 01. The expected bytes are built with this and not with the codec, so an encoder and
// decoder that share a mistake still fail.
void word(Bytes *b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b->push_back(static_cast<uint8_t>(v >> shift));
}

// Builds a frame by hand: a 12-byte header of magic, type and payload length, then the payload.
// Nothing is checked here, so a test can pass a wrong type, length or magic that the library's own
// encoders might not produce.
Bytes frame(uint32_t type, const std::string &payload, uint32_t magic = vztools::kStreamMagic) {
  Bytes b;
  word(&b, magic);
  word(&b, type);
  word(&b, static_cast<uint32_t>(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// Records what a decoder delivers. Each frame adds one entry to types, payloads and oldest, so an
// index means the same frame in all three; notices grows only on a loss or new epoch and has its
// own indexes.
struct Seen {
  std::vector<FrameType> types;
  std::vector<std::string> payloads;
  std::vector<uint64_t> oldest;
  std::vector<std::string> notices;  // kLost and kNewEpoch, as text
  // The callback holds this, so the Seen must outlive it. Payload and reason are copied into
  // strings of their own, so they can be checked after feed() has returned and its input has gone.
  StreamDecoder::Callback cb() {
    return [this](const StreamFrame &f) {
      types.push_back(f.type);
      payloads.emplace_back(f.payload);
      oldest.push_back(f.oldest_seq);
      if (f.type == FrameType::kLost) {
        notices.push_back("lost " + std::to_string(f.lost_first) + ".." +
                          std::to_string(f.lost_last) + " " + std::string(f.reason));
      }
      if (f.type == FrameType::kNewEpoch) {
        notices.push_back("epoch " + std::to_string(f.asked_epoch) + " -> " +
                          std::to_string(f.new_epoch));
      }
    };
  }
};

TEST(ChangeStream, SubscribePayloadBytes) {
  uint8_t req[vztools::kSubscribeRequestSize];
  vztools::encode_subscribe_request(req, {SubscribeMode::kFromSeq, 0x0102030405060708ull});
  Bytes want;
  // The mode, then the sequence number as two words, high half first; eight different bytes make a
  // swapped half or byte show.
  for (uint32_t v : {1u, 0x01020304u, 0x05060708u}) word(&want, v);
  EXPECT_EQ(Bytes(req, req + sizeof req), want);
  vztools::SubscribeRequest back;
  ASSERT_TRUE(vztools::decode_subscribe_request(req, sizeof req, &back));
  EXPECT_EQ(back.mode, SubscribeMode::kFromSeq);
  EXPECT_EQ(back.seq, 0x0102030405060708ull);
  // A length other than 12 or a mode beyond 1 is refused.
  EXPECT_FALSE(vztools::decode_subscribe_request(req, 11, &back));
  // The length is the right 12 bytes, so only the mode can be the cause of the refusal.
  Bytes bad_mode;
  for (uint32_t v : {2u, 0u, 0u}) word(&bad_mode, v);
  EXPECT_FALSE(vztools::decode_subscribe_request(bad_mode.data(), 12, &back));

  uint8_t ans[vztools::kSubscribeAnswerSize];
  // 0x100000002 needs more than 32 bits: it must come out as the words 1 and 2, so a codec that
  // dropped the high half would fail here.
  vztools::encode_subscribe_answer(ans, {0x100000002ull, 7});
  Bytes want_ans;
  for (uint32_t v : {1u, 2u, 0u, 7u}) word(&want_ans, v);
  EXPECT_EQ(Bytes(ans, ans + sizeof ans), want_ans);
  vztools::SubscribeAnswer a;
  EXPECT_FALSE(vztools::decode_subscribe_answer(ans, 15, &a));
  ASSERT_TRUE(vztools::decode_subscribe_answer(ans, 16, &a));
  EXPECT_EQ(a.next_seq, 0x100000002ull);
  EXPECT_EQ(a.oldest_seq, 7u);
}

TEST(ChangeStream, V2PayloadBytes) {
  uint8_t req[vztools::kSubscribeRequestSizeV2];
  vztools::encode_subscribe_request(
      req, {SubscribeMode::kFromSeq, 0x0102030405060708ull, 0x1112131415161718ull, true});
  Bytes want;
  // The v1 layout is kept as the first three words and the epoch follows as two more, which makes
  // 20 bytes.
  for (uint32_t v : {1u, 0x01020304u, 0x05060708u, 0x11121314u, 0x15161718u}) word(&want, v);
  EXPECT_EQ(Bytes(req, req + sizeof req), want);
  vztools::SubscribeRequest back;
  ASSERT_TRUE(vztools::decode_subscribe_request(req, sizeof req, &back));
  EXPECT_TRUE(back.v2);
  EXPECT_EQ(back.seq, 0x0102030405060708ull);
  EXPECT_EQ(back.epoch, 0x1112131415161718ull);
  // The first 12 bytes alone are a v1 request: no epoch.
  ASSERT_TRUE(vztools::decode_subscribe_request(req, 12, &back));
  // back still holds the v2 result of the decode above, so these checks also show that a v1 decode
  // resets both fields and leaves no stale epoch.
  EXPECT_FALSE(back.v2);
  EXPECT_EQ(back.epoch, 0u);
  // Lengths between the two versions, and one past the longer, belong to neither: a longer request
  // is not read as a v1 request with extra bytes.
  for (uint32_t len : {13u, 19u, 21u})
    EXPECT_FALSE(vztools::decode_subscribe_request(req, len, &back));

  uint8_t ans[vztools::kSubscribeAnswerSizeV2];
  vztools::encode_subscribe_answer(ans, {0x100000002ull, 7, 0xa1b2c3d4e5f60718ull});
  Bytes want_ans;
  for (uint32_t v : {1u, 2u, 0u, 7u, 0xa1b2c3d4u, 0xe5f60718u}) word(&want_ans, v);
  EXPECT_EQ(Bytes(ans, ans + sizeof ans), want_ans);
  vztools::SubscribeAnswer a;
  ASSERT_TRUE(vztools::decode_subscribe_answer(ans, 24, &a));
  EXPECT_EQ(a.epoch, 0xa1b2c3d4e5f60718ull);
  // The same reuse as for the request: a holds the epoch just decoded, and the 16-byte form has to
  // set it back to 0.
  ASSERT_TRUE(vztools::decode_subscribe_answer(ans, 16, &a));
  EXPECT_EQ(a.epoch, 0u);
  EXPECT_FALSE(vztools::decode_subscribe_answer(ans, 20, &a));
}

TEST(ChangeStream, LossAndNewEpochNotices) {
  Bytes stream;
  for (const std::string &f :
       {vztools::lost_frame(11, 11, "the disk was full"), vztools::lost_frame(5, 9, ""),
        vztools::new_epoch_frame(0x0102030405060708ull, 0x00000000000000ffull)}) {
    stream.insert(stream.end(), f.begin(), f.end());
  }
  Bytes lost_bytes;
  // The payload length is 16 bytes for the two sequence numbers plus 17 for "the disk was full".
  // These seven words are the 28 bytes compared below: the 12-byte header and the range 11..11.
  for (uint32_t v : {vztools::kStreamMagic, 5u, 16u + 17u, 0u, 11u, 0u, 11u}) word(&lost_bytes, v);
  EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 28), lost_bytes);
  // A step of 1 cuts every header and number, 7 falls out of line with the 4-byte words, and the
  // last step hands over all frames in one call.
  for (size_t step : {size_t{1}, size_t{7}, stream.size()}) {
    SCOPED_TRACE(step);
    StreamDecoder d;
    Seen seen;
    for (size_t at = 0; at < stream.size(); at += step) {
      ASSERT_TRUE(d.feed(stream.data() + at, std::min(step, stream.size() - at), seen.cb()));
    }
    // The second notice ends in a space because its reason is empty. The epochs are the decimal
    // forms of 0x0102030405060708 and 0xff.
    EXPECT_EQ(seen.notices, (std::vector<std::string>{"lost 11..11 the disk was full", "lost 5..9 ",
                                                      "epoch 72623859790382856 -> 255"}));
  }
  // A long reason is cut to 256 bytes, never inside a character: 255 bytes
  // of "a" and a 2-byte "é" keep the 255.
  const std::string long_reason = std::string(255, 'a') + "\xc3\xa9" + "tail";
  const std::string f = vztools::lost_frame(1, 2, long_reason);
  StreamDecoder d;
  Seen seen;
  ASSERT_TRUE(d.feed(reinterpret_cast<const uint8_t *>(f.data()), f.size(), seen.cb()));
  ASSERT_EQ(seen.notices.size(), 1u);
  EXPECT_EQ(seen.notices[0], "lost 1..2 " + std::string(255, 'a'));
  // 254 bytes and the 2-byte character make exactly 256, so nothing may be cut; a limit that was
  // one too strict would lose the whole character.
  const std::string fits = std::string(254, 'a') + "\xc3\xa9";
  const std::string g = vztools::lost_frame(1, 2, fits);
  EXPECT_EQ(g.size(), 12u + 16u + 256u);
}

TEST(ChangeStream, FramesAreFoundWhateverTheSplit) {
  Bytes stream;
  // Both halves of this number are non-zero, so losing or swapping either one shows in oldest[0].
  const std::string later = vztools::history_later_frame(0x0000000900000003ull);
  stream.insert(stream.end(), later.begin(), later.end());
  for (const Bytes &f : {frame(1, "{\"seq\":3}"), frame(1, ""), frame(3, ""), frame(4, "")}) {
    stream.insert(stream.end(), f.begin(), f.end());
  }
  // The stream is 77 bytes. A step of 12 ends the first call right after a header whose 8-byte
  // payload has yet to come, and 5 cuts headers and payloads at changing places.
  for (size_t step : {size_t{1}, size_t{5}, size_t{12}, stream.size()}) {
    SCOPED_TRACE(step);
    StreamDecoder d;
    Seen seen;
    for (size_t at = 0; at < stream.size(); at += step) {
      ASSERT_TRUE(d.feed(stream.data() + at, std::min(step, stream.size() - at), seen.cb()));
    }
    EXPECT_TRUE(d.between_frames());
    ASSERT_EQ(seen.types.size(), 5u);
    EXPECT_EQ(seen.types[0], FrameType::kHistoryLater);
    EXPECT_EQ(seen.oldest[0], 0x0000000900000003ull);
    EXPECT_EQ(seen.payloads[1], "{\"seq\":3}");
    EXPECT_EQ(seen.payloads[2], "");
    EXPECT_EQ(seen.types[3], FrameType::kLive);
    EXPECT_EQ(seen.types[4], FrameType::kOverrun);
  }
}

TEST(ChangeStream, MalformedFramesAreRefusedAndNothingAfterThem) {
  // Only a header, with no payload behind it: the decoder has to refuse on the declared length at
  // once, not wait for or make room for the bytes.
  const Bytes too_long = [] {
    Bytes b;
    for (uint32_t v : {vztools::kStreamMagic, 1u, vztools::kMaxRecordBytes + 1}) word(&b, v);
    return b;
  }();
  // Each entry is one fault. Type 5 is the loss notice, so the empty one is refused because it
  // lacks the 16 bytes of its range, not because the type is unknown.
  const struct {
    const char *what;
    Bytes bytes;
  } cases[] = {
      {"bad magic", frame(1, "x", 0x565A4354u)},
      {"type 0", frame(0, "")},
      {"type 5", frame(5, "")},
      {"record over the cap", too_long},
      {"history notice of 7 bytes", frame(2, "1234567")},
      {"history notice of 9 bytes", frame(2, "123456789")},
      {"live with a payload", frame(3, "x")},
      {"overrun with a payload", frame(4, "x")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    StreamDecoder d;
    Seen seen;
    Bytes stream = frame(1, "ok");
    stream.insert(stream.end(), c.bytes.begin(), c.bytes.end());
    EXPECT_FALSE(d.feed(stream.data(), stream.size(), seen.cb()));
    EXPECT_FALSE(d.error().empty());
    const Bytes good = frame(3, "");
    // The refusal lasts: a well-formed frame in a later call is refused too, since after a fault
    // the decoder can no longer know where a frame starts.
    EXPECT_FALSE(d.feed(good.data(), good.size(), seen.cb()));
    EXPECT_EQ(seen.types.size(), 1u);  // the frame before the fault only
  }
}

TEST(ChangeStream, MalformedV2NoticesAreRefused) {
  // A range of 0..0, which is well formed, as the good frame in the loop shows; the loss cases
  // that start with it are therefore refused for their reason text alone.
  const std::string range(16, '\0');
  const struct {
    const char *what;
    Bytes bytes;
  } cases[] = {
      {"type 7", frame(7, "")},
      {"loss notice of 15 bytes", frame(5, std::string(15, '\0'))},
      {"loss notice with a reason of 257 bytes", frame(5, range + std::string(257, 'r'))},
      {"loss notice whose reason is not UTF-8", frame(5, range + "ok\xff")},
      {"loss notice cut inside a character", frame(5, range + "\xc3")},
      {"new epoch of 15 bytes", frame(6, std::string(15, '\0'))},
      {"new epoch of 17 bytes", frame(6, std::string(17, '\0'))},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    StreamDecoder d;
    Seen seen;
    Bytes stream = frame(5, range + std::string(256, 'r'));  // the largest that is good
    stream.insert(stream.end(), c.bytes.begin(), c.bytes.end());
    EXPECT_FALSE(d.feed(stream.data(), stream.size(), seen.cb()));
    EXPECT_FALSE(d.error().empty());
    EXPECT_EQ(seen.types.size(), 1u);
  }
}

TEST(ChangeStream, AnyBytesDecodeSafely) {
  // The fixed seed gives the same 2000 inputs on each run, so a failure can be repeated.
  std::mt19937 rng(23);
  for (int run = 0; run < 2000; ++run) {
    Bytes b(rng() % 64);
    for (auto &x : b) x = static_cast<uint8_t>(rng());
    // Often a valid header, so the payload paths are walked too.
    if (run % 2 == 0 && b.size() >= 12) {
      // Only the magic and type are taken from h, with types 0 to 7 covering the six known ones
      // and one unknown on each side. Clearing the top two length bytes keeps the declared length
      // at or below 65535.
      Bytes h = frame(rng() % 8, "");
      std::copy(h.begin(), h.begin() + 8, b.begin());
      b[8] = b[9] = 0;
    }
    StreamDecoder d;
    Seen seen;
    // The result is ignored because random bytes may be accepted or refused; what counts is that
    // decoding ends without a fault and that no payload is longer than the input.
    d.feed(b.data(), b.size(), seen.cb());
    for (const auto &p : seen.payloads) EXPECT_LE(p.size(), b.size());
  }
}

// A listener of this test on a private socket, answering one subscriber
// with the given bytes and then closing.
class FakeDaemon {
 public:
  // request_bytes must match what the client sends: 28 is a 16-byte header with the 12-byte v1
  // request, 36 the same header with the 20-byte v2 one. With a larger count the thread would wait
  // in recv until the client closed.
  explicit FakeDaemon(Bytes answer, size_t request_bytes = 28) {
    char tmpl[] = "/tmp/vz-stream-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/sock";
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // Listening starts before the thread does, so a client can connect as soon as the constructor
    // returns, even if accept has not been reached.
    listen(fd_, 1);
    thread_ = std::thread([this, answer, request_bytes] {
      const int c = accept(fd_, nullptr, nullptr);
      Bytes req(request_bytes);
      size_t got = 0;
      while (got < req.size()) {
        const ssize_t n = recv(c, req.data() + got, req.size() - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      // Keeps only the bytes that came, so a short request compares as short and not as padded
      // with zeros.
      request_.assign(req.begin(), req.begin() + static_cast<long>(got));
      // MSG_NOSIGNAL makes a client that has already gone a failed send, not a SIGPIPE that would
      // end the test program.
      send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      close(c);
    });
  }
  // Joins before closing fd_, which the thread uses in accept; a test therefore has to connect
  // once, or this waits. The socket file goes before its directory, since rmdir needs it empty.
  ~FakeDaemon() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  const std::string &path() const { return path_; }
  void join() { thread_.join(); }
  // The thread writes request_, so call join() first.
  const Bytes &request() const { return request_; }

 private:
  std::string dir_, path_;
  int fd_ = -1;
  std::thread thread_;
  Bytes request_;
};

// The daemon's answer: status, length of the rest in bytes, then the words. reply(0, {0, 42, 0,
// 5}) declares 16 bytes and means next_seq 42 and oldest_seq 5.
Bytes reply(int32_t status, std::vector<uint32_t> answer_words) {
  Bytes b;
  word(&b, static_cast<uint32_t>(status));
  word(&b, static_cast<uint32_t>(answer_words.size() * 4));
  for (uint32_t v : answer_words) word(&b, v);
  return b;
}

Bytes cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes cut(Bytes a, size_t n) {
  a.resize(n);
  return a;
}

TEST(ChangeStream, ClientEndRefusalAnswerAndTheStreamsEnd) {
  {
    FakeDaemon d(reply(0x40480005, {}));
    ChangeSubscription s;
    EXPECT_FALSE(s.open(d.path(), SubscribeMode::kFromNow, 0, 2000));
    EXPECT_EQ(s.refusal(), 0x40480005);
    EXPECT_EQ(s.fd(), -1);
  }
  // How the stream ends decides the result. The cut frame keeps 15 of its 21 bytes, the header and
  // 3 of 9 payload bytes, so the close counts as an error though the frame before it is still
  // delivered.
  const struct {
    const char *what;
    Bytes after_answer;
    ChangeSubscription::Read end;
    size_t frames;
  } cases[] = {
      {"closed between frames", cat(frame(1, "{}"), frame(3, "")),
       ChangeSubscription::Read::kClosed, 2},
      {"closed inside a frame", cat(frame(1, "{}"), cut(frame(1, "{\"seq\":1}"), 15)),
       ChangeSubscription::Read::kError, 1},
      {"bad magic", frame(1, "{}", 1), ChangeSubscription::Read::kError, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The answer and the frames go out in one send, so the client may read them together and must
    // not lose frame bytes that arrive with the answer.
    FakeDaemon d(cat(reply(0, {0, 42, 0, 5}), c.after_answer));
    ChangeSubscription s;
    ASSERT_TRUE(s.open(d.path(), SubscribeMode::kFromSeq, 9, 2000)) << s.error();
    EXPECT_EQ(s.answer().next_seq, 42u);
    EXPECT_EQ(s.answer().oldest_seq, 5u);
    Seen seen;
    ChangeSubscription::Read r = ChangeSubscription::Read::kOk;
    // Bounded, so a client that never reports the end fails the check below and does not loop
    // forever.
    for (int i = 0; i < 100 && r == ChangeSubscription::Read::kOk; ++i) {
      r = s.wait_frames(100, seen.cb());
    }
    EXPECT_EQ(r, c.end) << s.error();
    EXPECT_EQ(seen.types.size(), c.frames);
    EXPECT_EQ(s.fd(), -1);
    d.join();
    Bytes want;
    // Four header words, the last being the payload's 12 bytes, then mode 1 and sequence number 9
    // in two words.
    for (uint32_t v : {0x565a0001u, vztools::kSubscribeOpcode, 0u, 12u, 1u, 0u, 9u}) {
      word(&want, v);
    }
    EXPECT_EQ(d.request(), want);
  }
}

TEST(ChangeStream, ClientEndV2RequestAndAnswer) {
  {
    const std::string epoch = vztools::new_epoch_frame(3, 0xdeadbeef00c0ffeeull);
    FakeDaemon d(
        cat(reply(0, {0, 42, 0, 5, 0xdeadbeefu, 0x00c0ffeeu}), Bytes(epoch.begin(), epoch.end())),
        36);
    ChangeSubscription s;
    ASSERT_TRUE(s.open(d.path(), SubscribeMode::kFromSeq, 9, 3, 2000)) << s.error();
    EXPECT_EQ(s.answer().next_seq, 42u);
    EXPECT_EQ(s.answer().epoch, 0xdeadbeef00c0ffeeull);
    Seen seen;
    ChangeSubscription::Read r = ChangeSubscription::Read::kOk;
    for (int i = 0; i < 100 && r == ChangeSubscription::Read::kOk; ++i) {
      r = s.wait_frames(100, seen.cb());
    }
    EXPECT_EQ(r, ChangeSubscription::Read::kClosed);
    EXPECT_EQ(seen.notices, std::vector<std::string>{"epoch 3 -> 16045690981110054894"});
    d.join();
    Bytes want;
    // The header now declares 20 bytes, and the asked epoch, 3, follows the sequence number.
    for (uint32_t v : {0x565a0001u, vztools::kSubscribeOpcode, 0u, 20u, 1u, 0u, 9u, 0u, 3u}) {
      word(&want, v);
    }
    EXPECT_EQ(d.request(), want);
  }
  // A v2 refusal may say why, in place of the answer; a v1 one does not.
  const std::string why = "conf.db.audit: a symbolic link";
  Bytes refusal = reply(0x40480002, {});
  // Byte 7 is the lowest byte of the big-endian length word, which reply() left at 0. Setting it
  // alone is enough while the text is shorter than 256 bytes; here it is 30.
  refusal[7] = static_cast<uint8_t>(why.size());
  refusal.insert(refusal.end(), why.begin(), why.end());
  for (bool v2 : {false, true}) {
    SCOPED_TRACE(v2);
    FakeDaemon d(refusal, v2 ? 36 : 28);
    ChangeSubscription s;
    EXPECT_FALSE(v2 ? s.open(d.path(), SubscribeMode::kFromSeq, 1, 0, 2000)
                    : s.open(d.path(), SubscribeMode::kFromSeq, 1, 2000));
    EXPECT_EQ(s.refusal(), 0x40480002);
    EXPECT_EQ(s.refusal_text(), v2 ? why : "");
  }
  // An answer of the other version is malformed, either way round.
  for (bool v2 : {false, true}) {
    SCOPED_TRACE(v2);
    // Both 16 and 24 bytes are lengths the answer decoder accepts, so the client itself has to
    // hold the answer against the version it asked for.
    FakeDaemon d(v2 ? reply(0, {0, 42, 0, 5}) : reply(0, {0, 42, 0, 5, 0, 1}), v2 ? 36 : 28);
    ChangeSubscription s;
    const bool opened = v2 ? s.open(d.path(), SubscribeMode::kFromNow, 0, 0, 2000)
                           : s.open(d.path(), SubscribeMode::kFromNow, 0, 2000);
    EXPECT_FALSE(opened);
    EXPECT_EQ(s.error(), "malformed answer to the subscription");
  }
}

}  // namespace
