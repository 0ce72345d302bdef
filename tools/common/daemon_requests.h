// daemon_requests.h: the requests the daemon answers itself, beyond the
// library's request kinds 1 to 14: their message opcodes, payloads and
// answers, and the one encoder and decoder of each payload, shared by the
// daemon's dispatch (tools/vzd/dispatch.cc) and the operator tool's daemon
// backend (tools/vzcfg). They travel in the message service's frames
// (vzplat/msg_wire.h) like any request; that service knows nothing of them.
// Every word of a payload is big-endian (format/big_endian.h).
//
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
//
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
#ifndef VZ_TOOLS_COMMON_DAEMON_REQUESTS_H_
#define VZ_TOOLS_COMMON_DAEMON_REQUESTS_H_

#include <cstdint>
#include <vector>

#include "common/store_check.h"
#include "format/big_endian.h"

namespace vztools {

// --- The daemon's own status. -------------------------------------------------
// A standby daemon of a cluster refuses a write with this status, before
// it reads or writes anything: it serves reads, and the writer is the
// daemon that holds the writer's election (tools/vzd/writer_role.h). It
// lies outside the library's status range (0x40db....).
inline constexpr uint32_t kStatusStandby = 0x40dd0001;

// --- Store check. -----------------------------------------------------------
inline constexpr uint32_t kStoreCheckOpcode = 9100;
inline constexpr uint32_t kCheckRequestSize = 4;
inline constexpr uint32_t kCheckAnswerHdrSize = 12;
inline constexpr uint32_t kCheckFindingHdrSize = 12;

inline void encode_check_request(uint8_t (&req)[kCheckRequestSize], uint32_t first) {
  vz::store_be32(req, 0, first);
}

// The first finding wanted, or false when the payload is not one word.
inline bool decode_check_request(const uint8_t *payload, uint32_t len, uint32_t *first) {
  if (len != kCheckRequestSize) return false;
  *first = vz::load_be32(payload, 0);
  return true;
}

// Writes the answer page of all that starts at finding first into buf (cap
// bytes, at least kCheckAnswerHdrSize): as many whole findings as fit.
// Returns the answer's length.
uint32_t encode_check_page(const CheckOutcome &all, uint32_t first, uint8_t *buf, uint32_t cap);

// One answer page, as read.
struct CheckPage {
  Verdict verdict = Verdict::kClean;
  uint32_t total = 0;             // findings in all
  std::vector<Finding> findings;  // those of this page
};

// Reads an answer of len bytes. False when it is malformed: shorter than
// its header or its findings, or a verdict beyond kUnreadable.
bool decode_check_page(const uint8_t *answer, uint32_t len, CheckPage *page);

// --- Partial set. -----------------------------------------------------------
inline constexpr uint32_t kPartialSetOpcode = 9200;
inline constexpr uint32_t kPartialSetHdrSize = 8;
inline constexpr uint32_t kPartialSetSpanSize = 8;
inline constexpr uint32_t kPartialSetMaxSpans = 16;

// Bytes [off, off + len) of the record.
struct PartialSetSpan {
  uint32_t off;
  uint32_t len;
};

// Where the record starts in a payload of count spans.
constexpr uint32_t partial_set_record_off(uint32_t count) {
  return kPartialSetHdrSize + kPartialSetSpanSize * count;
}

// REQUIRES: payload holds partial_set_record_off(count) bytes.
inline void encode_partial_set_head(uint8_t *payload, uint32_t kind, uint32_t count) {
  vz::store_be32(payload, 0, kind);
  vz::store_be32(payload, 4, count);
}
// REQUIRES: i < the payload's count of spans.
inline void encode_partial_set_span(uint8_t *payload, uint32_t i, PartialSetSpan span) {
  const uint32_t at = kPartialSetHdrSize + kPartialSetSpanSize * i;
  vz::store_be32(payload, at, span.off);
  vz::store_be32(payload, at + 4, span.len);
}

// The kind and the count of spans as sent (unchecked), or false when the
// payload is shorter than its head.
inline bool decode_partial_set_head(const uint8_t *payload, uint32_t len, uint32_t *kind,
                                    uint32_t *count) {
  if (len < kPartialSetHdrSize) return false;
  *kind = vz::load_be32(payload, 0);
  *count = vz::load_be32(payload, 4);
  return true;
}
// REQUIRES: the payload holds partial_set_record_off(i + 1) bytes.
inline PartialSetSpan decode_partial_set_span(const uint8_t *payload, uint32_t i) {
  const uint32_t at = kPartialSetHdrSize + kPartialSetSpanSize * i;
  return {vz::load_be32(payload, at), vz::load_be32(payload, at + 4)};
}

}  // namespace vztools

#endif  // VZ_TOOLS_COMMON_DAEMON_REQUESTS_H_
