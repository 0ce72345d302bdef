// trace_format.h: the formatter of trace messages.
//
// Trace messages are printf formats, checked by the compiler at each trace
// point. Most of them use a handful of conversions (%s, %.Ns, %.*s, %d, %u,
// %x, %p, %%), which format_trace writes itself, far cheaper than
// snprintf's general machinery; a message with anything else (flags,
// widths, other conversions, a null string or pointer) is handed to
// snprintf whole. Either way the text is byte for byte what snprintf
// writes into a buffer of the same size.
#ifndef VZ_FRAME_TRACE_FORMAT_H_
#define VZ_FRAME_TRACE_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace vz {

// One argument of a message, as the formatter reads it.
struct TraceArg {
  enum class Kind : uint8_t { kSigned, kUnsigned, kString, kPointer, kOther };
  Kind kind;
  union {
    long long i;
    unsigned long long u;
    const char *s;
    const void *p;
  };
};

template <typename T>
TraceArg trace_arg(T v) {
  TraceArg a{};
  if constexpr (std::is_enum_v<T>) {
    return trace_arg(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    a.kind = TraceArg::Kind::kSigned;
    a.i = v;
  } else if constexpr (std::is_integral_v<T>) {
    a.kind = TraceArg::Kind::kUnsigned;
    a.u = v;
  } else if constexpr (std::is_convertible_v<T, const char *>) {
    a.kind = TraceArg::Kind::kString;
    a.s = v;
  } else if constexpr (std::is_pointer_v<T>) {
    a.kind = TraceArg::Kind::kPointer;
    a.p = v;
  } else {
    a.kind = TraceArg::Kind::kOther;
  }
  return a;
}

// Writes fmt with args into out (size bytes, size >= 1), cut to size - 1
// characters and terminated. Returns the length written, or -1 (out then
// unspecified) when fmt holds something only snprintf formats.
long format_known(char *out, size_t size, const char *fmt, const TraceArg *args, size_t count);

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
// snprintf(out, size, fmt, args...) as to the text written; returns its
// length (at most size - 1). REQUIRES: size >= 1.
template <typename... Args>
size_t format_trace(char *out, size_t size, const char *fmt, Args... args) {
  long n;
  if constexpr (sizeof...(Args) == 0) {
    n = format_known(out, size, fmt, nullptr, 0);
  } else {
    const TraceArg packed[] = {trace_arg(args)...};
    n = format_known(out, size, fmt, packed, sizeof...(Args));
  }
  if (n >= 0) return static_cast<size_t>(n);
  if (std::snprintf(out, size, fmt, args...) < 0) out[0] = '\0';
  return strnlen(out, size - 1);
}
#pragma GCC diagnostic pop

}  // namespace vz

#endif  // VZ_FRAME_TRACE_FORMAT_H_
