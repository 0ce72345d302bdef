// requests.h: how the programs call the library's client operations.
//
// The client operations (cmi_cert_en_* of vererarevoziz.h) take a service
// context, a print handle and two service arguments besides the record.
// The platform's message service needs no context and selects nothing by
// the two arguments, and a program prints its own messages, so every
// program passes the same values.
#ifndef VZ_TOOLS_COMMON_REQUESTS_H_
#define VZ_TOOLS_COMMON_REQUESTS_H_

#include <cstdint>

namespace vztools {

// The service context of every request.
inline constexpr uint32_t kSvcCtx = 0;
// print_handle 0 keeps the library from printing to a shell user.
inline constexpr int32_t kNoPrint = 0;

// A client operation of the library, for a table's record R: (service
// context, operation, record, print handle, the two service arguments).
template <typename R>
using ClientOp = int32_t (*)(uint32_t, uint32_t, R *, int32_t, uint32_t, uint32_t);

}  // namespace vztools

#endif  // VZ_TOOLS_COMMON_REQUESTS_H_
