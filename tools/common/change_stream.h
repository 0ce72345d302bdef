// change_stream.h: the daemon's change stream, its wire format and the
// client end that vzcfg (watch) and vzsnmp subscribe with.
//
// The subscription's request and answer and the stream's frames are laid
// out in daemon_protocol.h. A v2 subscriber names the trail's epoch with
// its sequence, and is told of records that do not exist (kLost) and of a
// trail that is not the one it asked about (kNewEpoch), so it can tell
// every number it will never see from one it missed.
//
// Delivery is at least once: a subscriber that reconnects from the last
// sequence it saw + 1 misses nothing the trail still holds, and a record
// it sees twice carries the same sequence.
//
// The change record (one JSON object; the trail holds the same text, a
// line each):
//   "seq"          sequence number, from 1, never repeated (also across
//                  restarts of the daemon)
//   "time_ms"      UTC time of the change, ms since the epoch
//   "source"       "vzd" (through the daemon) or "vzcfg --db" (on the files)
//   "peer"         {"uid":U,"pid":P,"claimed_name":N}: the writer's user and
//                  process as the kernel gives them (SO_PEERCRED; vzcfg --db
//                  gives its own) and the process name it claims (/proc/P/
//                  comm, any process may choose it)
//   "kind"         the request kind (CERT_EN_CMI_* of vererarevoziz.h)
//   "table"        the table as vzcfg names it: "trustpoint", "keypair",
//                  "filter-map", "issuer-map", "remote", "op-params",
//                  "store-type", "debug" (the enable items)
//   "key"          {"label":L,"index":I} (trustpoint, keypair),
//                  {"name":N} (filter-map), {"issuer":N} (issuer-map),
//                  {"id":N} (remote), {"label":L} (op-params),
//                  {"item":N} (debug), {} (store-type)
//   "operation"    "set", "delete" or "partial set"
//   "status"       the answer's status by name ("CERT_EN_OK", ...) and
//   "status_value" the same as a number; a failed write is recorded too
//   "changes"      what the write changed, one object per field:
//                  {"field":F,"old":X,"new":Y}, where a field absent before
//                  (a new entry) or after (a delete) has no "old" or "new";
//                  opaque blocks (the trustpoint data, the op-params block)
//                  by length only: {"field":F,"old_length":n,"new_length":m}
//                  (the bytes up to the last non-zero one). A failed write
//                  changes nothing: [].
//   "lost"         true, in the daemon's log only: a record the trail could
//                  not take after its write had committed
// A text that is not valid UTF-8 is written as "<name>_hex" in place of
// "<name>" (e.g. "label_hex", "old_hex"): its bytes in hex up to the
// terminator, as vzcfg's --json output does, so no record is refused and
// none is ambiguous.
#ifndef VZ_TOOLS_COMMON_CHANGE_STREAM_H_
#define VZ_TOOLS_COMMON_CHANGE_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/daemon_protocol.h"

namespace vztools {

struct SubscribeRequest {
  SubscribeMode mode = SubscribeMode::kFromNow;
  uint64_t seq = 0;
  uint64_t epoch = 0;  // v2: the epoch seq belongs to
  bool v2 = false;
};

struct SubscribeAnswer {
  uint64_t next_seq = 0;    // the next new record's
  uint64_t oldest_seq = 0;  // the oldest the trail holds; 0: none
  uint64_t epoch = 0;       // v2: the daemon's trail's; 0 in a v1 answer
};

// The v1 payload (req.epoch and req.v2 are not sent).
void encode_subscribe_request(uint8_t (&payload)[kSubscribeRequestSize], SubscribeRequest req);
// The v2 payload, with req.epoch.
void encode_subscribe_request(uint8_t (&payload)[kSubscribeRequestSizeV2], SubscribeRequest req);
// False when the payload is neither 12 nor 20 bytes or names an unknown
// mode; req->v2 says which it was.
bool decode_subscribe_request(const uint8_t *payload, uint32_t len, SubscribeRequest *req);
void encode_subscribe_answer(uint8_t (&answer)[kSubscribeAnswerSize], SubscribeAnswer a);
void encode_subscribe_answer(uint8_t (&answer)[kSubscribeAnswerSizeV2], SubscribeAnswer a);
// False when the answer is neither 16 nor 24 bytes (a 16-byte one leaves
// a->epoch 0).
bool decode_subscribe_answer(const uint8_t *answer, uint32_t len, SubscribeAnswer *a);

// A stream frame's header; the payload follows it on the wire.
void encode_frame_header(uint8_t (&hdr)[kStreamHdrSize], FrameType type, uint32_t len);
// The frame of a "history starts later" notice: header and payload.
std::string history_later_frame(uint64_t oldest_seq);
// The frame of a loss notice; a reason beyond kMaxLostReasonBytes is cut
// at the last whole UTF-8 character that fits.
std::string lost_frame(uint64_t first, uint64_t last, std::string_view reason);
// The frame that tells a subscriber the trail's epoch is not the one it
// asked with.
std::string new_epoch_frame(uint64_t asked_epoch, uint64_t epoch);

// One frame as decoded. The payload and the reason point into the
// decoder's buffer and live until the callback returns.
struct StreamFrame {
  FrameType type = FrameType::kRecord;
  std::string_view payload;  // the record's JSON text for kRecord
  uint64_t oldest_seq = 0;   // for kHistoryLater
  uint64_t lost_first = 0;   // for kLost: the records lost_first..lost_last
  uint64_t lost_last = 0;    // do not exist,
  std::string_view reason;   // for this reason
  uint64_t asked_epoch = 0;  // for kNewEpoch: the epoch the subscriber named,
  uint64_t new_epoch = 0;    // and the daemon's
};

// Splits a byte stream into frames. Any bytes are safe: a wrong magic, an
// unknown type, a payload longer than its type allows (a history notice
// that is not 8 bytes, a loss notice outside 16 to 16 + 256 bytes or whose
// reason is not UTF-8, a new-epoch notice that is not 16 bytes) is an
// error, after which the decoder takes nothing more. Holds at most one
// frame's bytes.
class StreamDecoder {
 public:
  using Callback = std::function<void(const StreamFrame &)>;
  // Takes n bytes and calls cb for every frame they complete. False (and
  // error() says why) when the stream is malformed.
  bool feed(const uint8_t *bytes, size_t n, const Callback &cb);
  // True when no part of a frame is held: the stream may end here.
  bool between_frames() const { return buf_.empty(); }
  const std::string &error() const { return error_; }

 private:
  bool check_header();
  bool check_payload(StreamFrame *f);
  std::vector<uint8_t> buf_;
  size_t want_ = kStreamHdrSize;  // bytes of the frame in hand
  std::string error_;
};

// A subscription to the daemon's change stream.
class ChangeSubscription {
 public:
  enum class Read {
    kOk,      // all that had arrived was taken; more may come
    kClosed,  // the daemon closed the stream between frames
    kError,   // a malformed frame, a close mid-frame or a read error: error()
  };

  ChangeSubscription() = default;
  ~ChangeSubscription() { close(); }
  ChangeSubscription(const ChangeSubscription &) = delete;
  ChangeSubscription &operator=(const ChangeSubscription &) = delete;

  // Connects to the daemon at socket_path (its listener must run as root,
  // this process's user or the daemon's user), subscribes and waits for the
  // answer, all within timeout_ms. False, with error() and refusal() (the
  // answer's status when the daemon refused; 0 otherwise), when it cannot.
  // This one subscribes with the v1 request: frames 1 to 4 only.
  bool open(const std::string &socket_path, SubscribeMode mode, uint64_t seq, int timeout_ms);
  // The same with the v2 request: seq belongs to the trail of this epoch
  // (the one a previous answer or kNewEpoch gave; any value from now), and
  // the stream carries kLost and kNewEpoch frames too.
  bool open(const std::string &socket_path, SubscribeMode mode, uint64_t seq, uint64_t epoch,
            int timeout_ms);
  // The connection, non-blocking, to poll for POLLIN; -1 when closed.
  int fd() const { return fd_; }
  const SubscribeAnswer &answer() const { return answer_; }
  int32_t refusal() const { return refusal_; }
  // Why, when the refusal of a v2 request says ("" otherwise).
  const std::string &refusal_text() const { return refusal_text_; }
  const std::string &error() const { return error_; }

  // Reads whatever has arrived, without blocking, and calls cb for each
  // whole frame. After kClosed or kError the subscription is closed.
  Read read_frames(const StreamDecoder::Callback &cb);
  // Waits up to timeout_ms (-1: without end) for bytes, then reads them as
  // read_frames does. kOk also when the time passed with nothing.
  Read wait_frames(int timeout_ms, const StreamDecoder::Callback &cb);
  void close();

 private:
  bool fail(const std::string &why);
  bool subscribe(const std::string &socket_path, const SubscribeRequest &req, int timeout_ms);
  bool connect_to(const std::string &socket_path, int timeout_ms);
  bool exchange(const std::string &socket_path, const SubscribeRequest &req, int64_t deadline);
  int fd_ = -1;
  SubscribeAnswer answer_;
  int32_t refusal_ = 0;
  std::string refusal_text_;
  std::string error_;
  StreamDecoder decoder_;
};

}  // namespace vztools

#endif  // VZ_TOOLS_COMMON_CHANGE_STREAM_H_
