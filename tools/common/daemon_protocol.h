// daemon_protocol.h: the daemon's own protocol in one place: the message
// opcodes of the requests it answers itself (beyond the library's request
// kinds 1 to 14), the layout of their payloads, answers and stream frames,
// and its own status. The codecs sit beside their users
// (daemon_requests.h: store check, partial set; change_stream.h: the
// change stream), and every one of them takes its numbers from here, so an
// opcode or a frame's size has one home. These requests travel in the
// message service's frames (vzplat/msg_wire.h) like any request; that
// service knows nothing of them. Every word is big-endian
// (format/big_endian.h).
#ifndef VZ_TOOLS_COMMON_DAEMON_PROTOCOL_H_
#define VZ_TOOLS_COMMON_DAEMON_PROTOCOL_H_

#include <cstdint>

namespace vztools {

// The daemon's own status: a standby daemon of a cluster refuses a write
// with it, before it reads or writes anything: it serves reads, and the
// writer is the daemon that holds the writer's election
// (tools/vzd/writer_role.h). It lies outside the library's status range
// (0x40db....).
inline constexpr uint32_t kStatusStandby = 0x40dd0001;

// Store check (kStoreCheckOpcode, operation code 0): reads the daemon's
// databases whole and reports their damage, as `vzcfg check` does on files.
// Payload: one word, the number of the first finding wanted (0: from the
// start). Answer (status 0):
//   0   verdict: 0 clean (notes alone), 1 damage found, 2 a database
//       cannot be read
//   4   findings in all
//   8   findings in this answer (n)
//   12  n findings, each: severity word (0 note, 1 damage), code length,
//       text length, then the code bytes and the text bytes (no NUL)
// An answer holds as many findings as fit in the largest payload of the
// message service; the client asks again from the first finding it has not
// got, until it has them all or an answer brings none. The check only
// reads.
inline constexpr uint32_t kStoreCheckOpcode = 9100;
inline constexpr uint32_t kCheckRequestSize = 4;
inline constexpr uint32_t kCheckAnswerHdrSize = 12;
inline constexpr uint32_t kCheckFindingHdrSize = 12;

// Partial set (kPartialSetOpcode, operation code CERT_EN_SET_REQ): "these
// fields of this entry", applied as one step, so that concurrent sets of
// different fields of one entry all survive. Payload:
//   0   request kind of the table (CERT_EN_CMI_* of vererarevoziz.h: 2 key
//       pairs, 4 trustpoints, 10 op-params, 11 remote records, 13 filter
//       maps, 14 issuer maps)
//   4   number of spans n, 1 to kPartialSetMaxSpans
//   8   n spans, each two words: byte offset and length within the record
//   8 + 8n  the record, in network order as in a request of its kind
// The daemon reads the entry the record names (a GET with the record's key,
// and its index where the table has one), copies the spans of the request's
// record over it, or takes the request's record whole when no such entry
// exists, and writes the result (a SET); no other request runs in between.
// The spans name the fields given, the key among them. Status: the GET's
// when it failed other than by not finding the entry, else the SET's.
// Answer (status 0): the payload, its record as written. A kind without
// partial sets, a span of no bytes or outside the record, or a length that
// is not 8 + 8n plus the record's size is refused with CERT_EN_BAD_REQUEST.
inline constexpr uint32_t kPartialSetOpcode = 9200;
inline constexpr uint32_t kPartialSetHdrSize = 8;
inline constexpr uint32_t kPartialSetSpanSize = 8;
inline constexpr uint32_t kPartialSetMaxSpans = 16;

// Subscribe (kSubscribeOpcode, operation code 0): the change stream, in
// two versions told apart by the payload's length.
// Payload, 12 bytes (v1) or 20 bytes (v2):
//   0   mode: 0 from now (the sequence is ignored), 1 from the sequence given
//   4   sequence, high word
//   8   sequence, low word
//   12  (v2) the epoch of the trail the sequence belongs to, high word
//   16  (v2) the same, low word (0: a trail written before epochs existed)
// Answer (status 0), 16 bytes (v1) or 24 bytes (v2): the sequence the next
// new record will carry (high word, low word), then the oldest sequence
// the trail still holds (0: none), then (v2) the daemon's epoch. A
// refusal is an ordinary reply with a non-zero status and no answer, after
// which the daemon closes the connection: PSS2_ERR_NOMEM when it serves as
// many subscribers as it takes (or as many as the peer's user may hold:
// tools/vzd/subscribers.h), CERT_EN_BAD_REQUEST for a malformed payload,
// and, for a v2 request from a sequence, PSS2_ERR_IO when a file of the
// trail cannot be read: the reply carries the file and the reason as UTF-8
// text of at most kMaxLostReasonBytes in place of the answer. An
// untrusted peer is closed unread, as for any request. A subscription
// holds none of the operator's connection slots.
//
// After the answer the connection carries stream frames only, daemon to
// client, until either end closes it. A frame is a 12-byte header of three
// big-endian words {kStreamMagic, type, payload length} and the payload:
//   1 record     the change record's JSON text, one object, no newline;
//                at most kMaxRecordBytes
//   2 history starts later   8 bytes: the oldest sequence the trail still
//                holds; sent before the history when the records asked
//                for are gone (v2: also within it, where files it had yet
//                to read were rotated away while it was sent)
//   3 live       no payload: the history asked for has been sent; records
//                that follow are sent as they commit
//   4 overrun    no payload: the subscriber fell behind its queue (or read
//                nothing for too long); the daemon closes the connection
//                after it (if the frame fits in the socket; else it just
//                closes)
// and to v2 subscribers only:
//   5 lost       16 to 16 + kMaxLostReasonBytes bytes: first and last
//                sequence (8 bytes each), then a UTF-8 reason: the records
//                first..last do not exist (lost after their write
//                committed, or numbers skipped). Sent in sequence position,
//                in the history (the trail's loss lines) and live (as soon
//                as the daemon knows the record was lost).
//   6 new epoch  16 bytes: the epoch the subscriber asked with, then the
//                daemon's. Sent first, after the answer, when a mode-1 v2
//                request names an epoch other than the daemon's: its
//                sequence means nothing in this trail, so the daemon sends
//                the whole history of its own epoch from its oldest record
//                (after a "history starts later" notice when the oldest
//                held is not the epoch's first), then live.
// A v1 subscriber gets exactly the v1 answer and frames 1 to 4.
inline constexpr uint32_t kSubscribeOpcode = 9300;
inline constexpr uint32_t kSubscribeRequestSize = 12;
inline constexpr uint32_t kSubscribeRequestSizeV2 = 20;
inline constexpr uint32_t kSubscribeAnswerSize = 16;
inline constexpr uint32_t kSubscribeAnswerSizeV2 = 24;
inline constexpr uint32_t kStreamMagic = 0x565A4353u;  // "VZCS"
inline constexpr uint32_t kStreamHdrSize = 12;
inline constexpr uint32_t kMaxRecordBytes = 1u << 20;
inline constexpr uint32_t kLostRangeSize = 16;
inline constexpr uint32_t kMaxLostReasonBytes = 256;
inline constexpr uint32_t kNewEpochSize = 16;

enum class SubscribeMode : uint32_t { kFromNow = 0, kFromSeq = 1 };

enum class FrameType : uint32_t {
  kRecord = 1,
  kHistoryLater = 2,
  kLive = 3,
  kOverrun = 4,
  kLost = 5,
  kNewEpoch = 6,
};

}  // namespace vztools

#endif  // VZ_TOOLS_COMMON_DAEMON_PROTOCOL_H_
