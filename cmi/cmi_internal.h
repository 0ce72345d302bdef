// cmi_internal.h: what the request client's files share (not exported).
//
// The request kinds (opcode, record size, integer offsets) live in
// request_kinds.cc, their byte-order conversion in byteorder.cc, the request
// frame cert_en_cmi in cmi.cc; the client operations build on all three.
#ifndef VZ_CMI_CMI_INTERNAL_H_
#define VZ_CMI_CMI_INTERNAL_H_

#include <cstddef>
#include <cstdint>

#include "vererarevoziz.h"

extern "C" {
// The message opcode of request kind kind; 0 for a kind without one (0, 5,
// 6, 9 and every kind above 14).
uint32_t cert_en_cmi_opcode(uint32_t kind);
}

namespace vz {

// One request kind: its message opcode, its fixed record size (0 for kind 8,
// whose length is in its header) and the offsets of the 32-bit integers the
// byte-order conversion turns (none listed for kind 8: its header decides).
struct RequestKind {
  uint32_t kind;
  uint32_t opcode;
  uint16_t size;
  uint8_t count;
  uint16_t offsets[16];  // room for a record to grow: the trustpoint has 8
};

// The row of request kind kind, or null for a kind without one.
const RequestKind *find_request_kind(uint32_t kind);

// The fixed record size of request kind kind in bytes; 0 for kind 8 (its
// length is in its header) and for kinds without a record.
size_t cmi_record_size(uint32_t kind);

// Converts a kind-8 record of which only avail bytes exist, in place: the
// header when all 20 bytes are there, the payload integer that op_type
// selects only when it lies wholly within avail. Returns true when every
// integer the rule selects was within avail (and so was converted).
bool convert_common_op_within(void *record, size_t avail);

}  // namespace vz

#endif  // VZ_CMI_CMI_INTERNAL_H_
