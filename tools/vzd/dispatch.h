// dispatch.h: checks one request of the daemon and carries it out through
// the library's configuration operations.
//
// Contract: the payload arrives in network order exactly as the frame
// carried it; on return the answer (status 0 only) is in network order in
// the same buffer. Configuration calls use the databases named by
// cert_en_pss_uri and cert_en_debug_pss_uri. Not thread safe: the library
// requires configuration calls to run one at a time.
#ifndef VZD_DISPATCH_H_
#define VZD_DISPATCH_H_

#include <cstdint>

namespace vzd {

struct Outcome {
  int32_t status;       // the operation's status, CERT_EN_BAD_REQUEST or CERT_EN_NOT_SUPPORTED
  uint32_t kind;        // the request kind of the opcode; 0 when unknown
  uint32_t answer_len;  // bytes of the answer in the payload buffer; 0 unless status is 0
};

// REQUIRES: payload holds len bytes, len <= VZ_MSG_MAX_PAYLOAD, in a
// buffer of VZ_MSG_MAX_PAYLOAD bytes (an answer may be longer than its
// request).
Outcome dispatch_request(uint32_t opcode, uint32_t op, uint8_t *payload, uint32_t len);

// The request kind a message opcode carries; 0 for none (the daemon's own
// requests included).
uint32_t opcode_kind(uint32_t opcode);
// The message opcode of a request kind; 0 for none.
uint32_t kind_opcode(uint32_t kind);

}  // namespace vzd

#endif  // VZD_DISPATCH_H_
