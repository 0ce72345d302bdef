// status.h: the one status type inside the library.
//
// Storage statuses (vzplat/pss2.h) and the tables' own statuses
// (vererarevoziz.h) are the same unsigned 32-bit words, 0 for success.
// Inside the library every step returns a Status; an exported operation
// whose interface declares int32_t turns it once, on its way out, with
// to_result. The interface's -1 for a null argument never is a Status.
#ifndef VZ_FRAME_STATUS_H_
#define VZ_FRAME_STATUS_H_

#include <cstdint>

namespace vz {

using Status = uint32_t;

// The status as an exported operation returns it: the same 32 bits.
constexpr int32_t to_result(Status status) { return static_cast<int32_t>(status); }

}  // namespace vz

#endif  // VZ_FRAME_STATUS_H_
