// cmi_internal.h: what the request client's files share (not exported).
//
// The request kinds' record sizes and message opcodes live in cmi.cc, their
// byte-order rules in byteorder.cc; cert_en_cmi and the client operations
// build on both.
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
