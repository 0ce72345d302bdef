// daemon_requests.h: the one encoder and decoder of each payload of the
// requests the daemon answers itself (store check, partial set), shared by
// the daemon's dispatch (tools/vzd/dispatch.cc) and the operator tool's
// daemon backend (tools/vzcfg). Their opcodes and layouts are in
// daemon_protocol.h.
#ifndef VZ_TOOLS_COMMON_DAEMON_REQUESTS_H_
#define VZ_TOOLS_COMMON_DAEMON_REQUESTS_H_

#include <cstdint>
#include <vector>

#include "common/daemon_protocol.h"
#include "common/store_check.h"
#include "format/big_endian.h"

namespace vztools {

// --- Store check. -----------------------------------------------------------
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
