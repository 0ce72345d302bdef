// change_stream.cc: the change stream's payloads, its frame decoder and the
// subscription's client end.
#include "common/change_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/change_record.h"
#include "format/big_endian.h"
#include "vzplat/msg_wire.h"
#include "vzplat/settings.h"

namespace vztools {

namespace {

// Big-endian 64-bit store, high word first: 0x0000000100000002 puts 1 at off and 2 at off + 4. The
// caller's buffer must have eight bytes from off.
void store_be64(uint8_t *buf, size_t off, uint64_t v) {
  vz::store_be32(buf, off, static_cast<uint32_t>(v >> 32));
  vz::store_be32(buf, off + 4, static_cast<uint32_t>(v));
}

uint64_t load_be64(const uint8_t *buf, size_t off) {
  // The high word is widened before the shift, since shifting a 32-bit value by 32 bits is
  // undefined.
  return (static_cast<uint64_t>(vz::load_be32(buf, off)) << 32) | vz::load_be32(buf, off + 4);
}

// The largest payload a frame of this type may carry.
bool payload_len_ok(uint32_t type, uint32_t len) {
  // Runs on the header alone, before any payload byte is kept, so a frame's length is bounded
  // before the decoder starts waiting for that many bytes.
  switch (static_cast<FrameType>(type)) {
    case FrameType::kRecord:
      return len <= kMaxRecordBytes;
    case FrameType::kHistoryLater:
      return len == 8;
    case FrameType::kLive:
    case FrameType::kOverrun:
      return len == 0;
    case FrameType::kLost:
      // The reason may be empty. With a 16-byte range and at most 256 bytes of reason, 16 to 272
      // bytes pass.
      return len >= kLostRangeSize && len <= kLostRangeSize + kMaxLostReasonBytes;
    case FrameType::kNewEpoch:
      return len == kNewEpochSize;
  }
  // A type that matches no case ends here and is refused whatever its length.
  return false;
}

// Builds header and payload as one string. The length goes into the header unchecked against
// payload_len_ok, so callers must keep to the limits the decoder applies.
std::string frame_bytes(FrameType type, const uint8_t *payload, size_t len) {
  uint8_t hdr[kStreamHdrSize];
  encode_frame_header(hdr, type, static_cast<uint32_t>(len));
  std::string frame(reinterpret_cast<const char *>(hdr), sizeof hdr);
  frame.append(reinterpret_cast<const char *>(payload), len);
  return frame;
}

}  // namespace

// The array's size picks the overload: mode in 4 bytes and seq in 8 make the 12-byte v1 payload,
// and the one below adds 8 bytes of epoch for 20.
void encode_subscribe_request(uint8_t (&payload)[kSubscribeRequestSize], SubscribeRequest req) {
  vz::store_be32(payload, 0, static_cast<uint32_t>(req.mode));
  store_be64(payload, 4, req.seq);
}

void encode_subscribe_request(uint8_t (&payload)[kSubscribeRequestSizeV2], SubscribeRequest req) {
  vz::store_be32(payload, 0, static_cast<uint32_t>(req.mode));
  store_be64(payload, 4, req.seq);
  store_be64(payload, 12, req.epoch);
}

bool decode_subscribe_request(const uint8_t *payload, uint32_t len, SubscribeRequest *req) {
  // The length alone tells the versions apart. It is checked before any load, and *req stays
  // untouched whenever the result is false.
  if (len != kSubscribeRequestSize && len != kSubscribeRequestSizeV2) return false;
  const uint32_t mode = vz::load_be32(payload, 0);
  if (mode > static_cast<uint32_t>(SubscribeMode::kFromSeq)) return false;
  req->mode = static_cast<SubscribeMode>(mode);
  req->seq = load_be64(payload, 4);
  req->v2 = len == kSubscribeRequestSizeV2;
  // A v1 payload ends at byte 12, so the epoch is read only when the length has shown that it is
  // there.
  req->epoch = req->v2 ? load_be64(payload, 12) : 0;
  return true;
}

void encode_subscribe_answer(uint8_t (&answer)[kSubscribeAnswerSize], SubscribeAnswer a) {
  store_be64(answer, 0, a.next_seq);
  store_be64(answer, 8, a.oldest_seq);
}

void encode_subscribe_answer(uint8_t (&answer)[kSubscribeAnswerSizeV2], SubscribeAnswer a) {
  store_be64(answer, 0, a.next_seq);
  store_be64(answer, 8, a.oldest_seq);
  store_be64(answer, 16, a.epoch);
}

bool decode_subscribe_answer(const uint8_t *answer, uint32_t len, SubscribeAnswer *a) {
  if (len != kSubscribeAnswerSize && len != kSubscribeAnswerSizeV2) return false;
  a->next_seq = load_be64(answer, 0);
  a->oldest_seq = load_be64(answer, 8);
  // Bytes 16 to 23 exist only in the longer answer; reading them from a 16-byte one would run past
  // its end.
  a->epoch = len == kSubscribeAnswerSizeV2 ? load_be64(answer, 16) : 0;
  return true;
}

void encode_frame_header(uint8_t (&hdr)[kStreamHdrSize], FrameType type, uint32_t len) {
  vz::store_be32(hdr, 0, kStreamMagic);
  vz::store_be32(hdr, 4, static_cast<uint32_t>(type));
  vz::store_be32(hdr, 8, len);
}

std::string history_later_frame(uint64_t oldest_seq) {
  uint8_t payload[8];
  store_be64(payload, 0, oldest_seq);
  return frame_bytes(FrameType::kHistoryLater, payload, sizeof payload);
}

std::string lost_frame(uint64_t first, uint64_t last, std::string_view reason) {
  // Cutting to kMaxLostReasonBytes keeps the memcpy below inside payload. Cutting on a character's
  // boundary matters too, because check_payload refuses a reason that is not whole UTF-8.
  const std::string_view cut = utf8_head(reason, kMaxLostReasonBytes);
  uint8_t payload[kLostRangeSize + kMaxLostReasonBytes];
  store_be64(payload, 0, first);
  store_be64(payload, 8, last);
  std::memcpy(payload + kLostRangeSize, cut.data(), cut.size());
  return frame_bytes(FrameType::kLost, payload, kLostRangeSize + cut.size());
}

std::string new_epoch_frame(uint64_t asked_epoch, uint64_t epoch) {
  uint8_t payload[kNewEpochSize];
  store_be64(payload, 0, asked_epoch);
  store_be64(payload, 8, epoch);
  return frame_bytes(FrameType::kNewEpoch, payload, sizeof payload);
}

// Needs a complete header in buf_. On success it raises want_ from the header's size to that of
// the whole frame; on failure it sets error_, which stops feed for good.
bool StreamDecoder::check_header() {
  const uint32_t magic = vz::load_be32(buf_.data(), 0);
  const uint32_t type = vz::load_be32(buf_.data(), 4);
  const uint32_t len = vz::load_be32(buf_.data(), 8);
  if (magic != kStreamMagic) {
    char hex[16];
    snprintf(hex, sizeof hex, "0x%08x", magic);
    error_ = std::string("bad frame magic ") + hex;
    return false;
  }
  if (!payload_len_ok(type, len)) {
    error_ = "bad frame: type " + std::to_string(type) + " with " + std::to_string(len) +
             " payload bytes";
    return false;
  }
  // len has passed payload_len_ok, so this sum is bounded by the type's limit and not by whatever
  // the sender wrote.
  want_ = kStreamHdrSize + len;
  return true;
}

// Reads the fields of a whole frame's payload; false for a loss notice
// whose reason is not UTF-8.
bool StreamDecoder::check_payload(StreamFrame *f) {
  // feed calls this only once buf_ holds exactly want_ bytes, and check_header has matched the
  // length to the type. The fixed offsets below are therefore within the payload, and substr
  // cannot start past its end.
  const uint8_t *p = buf_.data() + kStreamHdrSize;
  f->type = static_cast<FrameType>(vz::load_be32(buf_.data(), 4));
  f->payload = std::string_view(reinterpret_cast<const char *>(p), buf_.size() - kStreamHdrSize);
  switch (f->type) {
    case FrameType::kHistoryLater:
      f->oldest_seq = load_be64(p, 0);
      break;
    case FrameType::kLost:
      f->lost_first = load_be64(p, 0);
      f->lost_last = load_be64(p, 8);
      f->reason = f->payload.substr(kLostRangeSize);
      if (!utf8_valid(p + kLostRangeSize, f->reason.size())) {
        error_ = "bad frame: a loss notice whose reason is not UTF-8";
        return false;
      }
      break;
    case FrameType::kNewEpoch:
      f->asked_epoch = load_be64(p, 0);
      f->new_epoch = load_be64(p, 8);
      break;
    default:
      break;
  }
  return true;
}

bool StreamDecoder::feed(const uint8_t *bytes, size_t n, const Callback &cb) {
  // An error is final: the position in the stream is lost after a malformed frame, so later bytes
  // are refused without being looked at.
  if (!error_.empty()) return false;
  while (n > 0) {
    // Takes no more than the current header or frame lacks. Given 30 bytes starting with a history
    // notice, the passes take 12 for the header, 8 for the payload, then 10 of the next header,
    // which stay in buf_ for the next call.
    const size_t take = std::min(n, want_ - buf_.size());
    buf_.insert(buf_.end(), bytes, bytes + take);
    bytes += take;
    n -= take;
    if (buf_.size() < want_) return true;
    // want_ equals the header's size only until the header is checked, or when the payload is
    // empty. An empty-payload frame completes in this same pass, so no header is checked twice.
    if (want_ == kStreamHdrSize && !check_header()) return false;
    // The header was good but its payload is still to come: go round for it, or leave the loop if
    // the input is used up.
    if (buf_.size() < want_) continue;
    StreamFrame f;
    if (!check_payload(&f)) return false;
    cb(f);
    // Only after the callback, since the frame's views point into buf_. Emptying it is also what
    // makes between_frames() true again.
    buf_.clear();
    want_ = kStreamHdrSize;
  }
  return true;
}

namespace {

// Waits until fd is ready for events or the deadline passes.
bool wait_fd(int fd, short events, int64_t deadline) {
  for (;;) {
    // Recomputed on every pass, so a poll cut short by a signal resumes with the time that is left
    // and not with the full wait.
    const int64_t left = deadline - vz_msg_now_ms();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(left));
    // An error or hang-up on the descriptor also counts as ready; the send or recv that follows
    // reports it.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Sends or receives all n bytes before the deadline.
bool io_all(int fd, uint8_t *buf, size_t n, bool sending, int64_t deadline) {
  size_t done = 0;
  while (done < n) {
    // The call is tried first and waits only if it would block. MSG_NOSIGNAL turns a closed peer
    // into an error return in place of SIGPIPE, which would by default end the process.
    const ssize_t k = sending ? send(fd, buf + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT)
                              : recv(fd, buf + done, n - done, MSG_DONTWAIT);
    if (k > 0) {
      done += static_cast<size_t>(k);
    } else if (k < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_fd(fd, sending ? POLLOUT : POLLIN, deadline)) return false;
    } else {
      // Also reached when recv returns 0: the peer closed before all n bytes came, which is a
      // failure here.
      return false;
    }
  }
  return true;
}

// The text a refusal carries, when it is one a reason may take.
std::string read_refusal_text(int fd, uint32_t len, int64_t deadline) {
  uint8_t text[kMaxLostReasonBytes];
  // The length is checked against the buffer before the read. An empty, oversized, incomplete or
  // non-UTF-8 text gives "", and the refusal is then reported without a reason.
  if (len == 0 || len > sizeof text || !io_all(fd, text, len, false, deadline) ||
      !utf8_valid(text, len)) {
    return std::string();
  }
  return std::string(reinterpret_cast<const char *>(text), len);
}

}  // namespace

// Returns false so that callers can write "return fail(...)". They build the message,
// strerror(errno) included, before the close here can change errno.
bool ChangeSubscription::fail(const std::string &why) {
  error_ = why;
  close();
  return false;
}

bool ChangeSubscription::open(const std::string &socket_path, SubscribeMode mode, uint64_t seq,
                              int timeout_ms) {
  return subscribe(socket_path, {mode, seq, 0, false}, timeout_ms);
}

bool ChangeSubscription::open(const std::string &socket_path, SubscribeMode mode, uint64_t seq,
                              uint64_t epoch, int timeout_ms) {
  return subscribe(socket_path, {mode, seq, epoch, true}, timeout_ms);
}

bool ChangeSubscription::subscribe(const std::string &socket_path, const SubscribeRequest &req,
                                   int timeout_ms) {
  // Drops any earlier connection and its results, so one object can subscribe again. The fresh
  // decoder matters: a half-received frame or an old error would spoil the new stream.
  close();
  error_.clear();
  refusal_ = 0;
  refusal_text_.clear();
  answer_ = SubscribeAnswer();
  decoder_ = StreamDecoder();
  // Fixed before connecting, so time spent there is taken from the exchange: if connecting uses
  // 300 of 1000 ms, 700 are left for request and answer.
  const int64_t deadline = vz_msg_now_ms() + timeout_ms;
  return connect_to(socket_path, timeout_ms) && exchange(socket_path, req, deadline);
}

// Connects and checks that the listener runs as a user to be trusted.
bool ChangeSubscription::connect_to(const std::string &socket_path, int timeout_ms) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as sun_path is refused as well, because one byte must remain for the
  // terminating zero that addr's initialization supplies.
  if (socket_path.empty() || socket_path.size() >= sizeof addr.sun_path) {
    return fail("socket path too long or empty: " + socket_path);
  }
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  // A blocking connect bounded by the send time-out: a local connect waits
  // only while the daemon's backlog is full.
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return fail(std::string("socket: ") + strerror(errno));
  // Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 us.
  const timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // The socket turns non-blocking only after the connect, which relies on blocking under the
  // time-out set above.
  if (connect(fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
      fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK) != 0) {
    return fail("cannot connect to " + socket_path + ": " + strerror(errno));
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return fail("cannot connect to " + socket_path + ": " + strerror(errno));
  }
  // Checked before the request is sent, so a listener running as some other user receives nothing
  // from this client.
  if (cred.uid != 0 && cred.uid != geteuid() && cred.uid != plat_daemon_uid()) {
    return fail("the listener on " + socket_path + " runs as uid " + std::to_string(cred.uid) +
                ", which is not root or the daemon's user");
  }
  return true;
}

// Sends the request and reads the answer of its own version.
bool ChangeSubscription::exchange(const std::string &socket_path, const SubscribeRequest &req,
                                  int64_t deadline) {
  const uint32_t req_len = req.v2 ? kSubscribeRequestSizeV2 : kSubscribeRequestSize;
  const uint32_t want_len = req.v2 ? kSubscribeAnswerSizeV2 : kSubscribeAnswerSize;
  // Sized for the longer v2 payload; the send below uses req_len, so a v1 request leaves the last
  // 8 bytes out.
  uint8_t msg[VZ_MSG_REQ_HDR_SIZE + kSubscribeRequestSizeV2];
  vz_wire_put32(msg, VZ_MSG_REQ_VERSION, VZ_MSG_VERSION);
  vz_wire_put32(msg, VZ_MSG_REQ_OPCODE, kSubscribeOpcode);
  vz_wire_put32(msg, VZ_MSG_REQ_OP, 0);
  vz_wire_put32(msg, VZ_MSG_REQ_LENGTH, req_len);
  if (req.v2) {
    uint8_t payload[kSubscribeRequestSizeV2];
    encode_subscribe_request(payload, req);
    std::memcpy(msg + VZ_MSG_REQ_HDR_SIZE, payload, sizeof payload);
  } else {
    uint8_t payload[kSubscribeRequestSize];
    encode_subscribe_request(payload, req);
    std::memcpy(msg + VZ_MSG_REQ_HDR_SIZE, payload, sizeof payload);
  }
  if (!io_all(fd_, msg, VZ_MSG_REQ_HDR_SIZE + req_len, true, deadline)) {
    return fail("cannot send the subscription to " + socket_path);
  }
  uint8_t reply[VZ_MSG_REPLY_HDR_SIZE + kSubscribeAnswerSizeV2];
  // The header is read by itself because its status and length decide what may follow: an answer,
  // or a refusal's text.
  if (!io_all(fd_, reply, VZ_MSG_REPLY_HDR_SIZE, false, deadline)) {
    return fail("no answer to the subscription from " + socket_path);
  }
  const int32_t status = static_cast<int32_t>(vz_wire_get32(reply, VZ_MSG_REPLY_STATUS));
  const uint32_t answer_len = vz_wire_get32(reply, VZ_MSG_REPLY_LENGTH);
  if (status != 0) {
    refusal_ = status;
    if (req.v2) refusal_text_ = read_refusal_text(fd_, answer_len, deadline);
    return fail("the daemon refused the subscription" +
                (refusal_text_.empty() ? std::string() : ": " + refusal_text_));
  }
  // The length must be that of the version asked for, so a 16-byte answer to a v2 request is
  // malformed. Comparing it first also keeps the read within reply.
  if (answer_len != want_len ||
      !io_all(fd_, reply + VZ_MSG_REPLY_HDR_SIZE, want_len, false, deadline) ||
      !decode_subscribe_answer(reply + VZ_MSG_REPLY_HDR_SIZE, answer_len, &answer_)) {
    return fail("malformed answer to the subscription");
  }
  return true;
}

ChangeSubscription::Read ChangeSubscription::read_frames(const StreamDecoder::Callback &cb) {
  if (fd_ < 0) return Read::kError;
  uint8_t buf[16384];
  // A bounded number of reads per call, so a fast stream cannot keep a
  // caller's loop from its other work.
  for (int round = 0; round < 64; ++round) {
    const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Read::kOk;
    if (n < 0) {
      fail(std::string("reading the stream: ") + strerror(errno));
      return Read::kError;
    }
    if (n == 0) {
      // The end of the stream is orderly only on a frame's boundary; with part of a frame held,
      // the same recv result is an error.
      if (decoder_.between_frames()) {
        close();
        return Read::kClosed;
      }
      fail("the stream ended inside a frame");
      return Read::kError;
    }
    if (!decoder_.feed(buf, static_cast<size_t>(n), cb)) {
      fail(decoder_.error());
      return Read::kError;
    }
  }
  return Read::kOk;
}

ChangeSubscription::Read ChangeSubscription::wait_frames(int timeout_ms,
                                                         const StreamDecoder::Callback &cb) {
  if (fd_ < 0) return Read::kError;
  pollfd p{fd_, POLLIN, 0};
  const int n = poll(&p, 1, timeout_ms);
  // A time-out and a poll interrupted by a signal look alike here, so kOk can come back early and
  // without any frame.
  if (n <= 0) return Read::kOk;
  return read_frames(cb);
}

// May be called repeatedly: fd_ becomes -1, and a second call does nothing. The answer, error and
// refusal stay readable until the next open.
void ChangeSubscription::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace vztools
