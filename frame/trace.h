// trace.h: the library's trace points.
//
// One trace point does both steps of the platform's trace facility: it
// records the formatted message (cut to 511 characters) in the event
// history when the facility asks for it, and, independently, hands the same
// format and arguments to the debug print when that is enabled for the
// level. The debug print takes a format and arguments and has no va_list
// form, so a trace point is a function template that passes its arguments
// on unchanged; the TRACE and TRACE_ERR macros add printf format checking.
//
// Every message text sits in the file of the function that traces it.
#ifndef VZ_FRAME_TRACE_H_
#define VZ_FRAME_TRACE_H_

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "vzplat/trace.h"

namespace vz {

constexpr uint32_t kTraceEventId = 0x730000;
constexpr uint32_t kLevelError = 102;
constexpr uint32_t kLevelTrace = 103;

struct TraceRecord {
  uint32_t level;
  char text[512];
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
template <typename... Args>
void trace_point(uint32_t level, const char *fmt, Args... args) {
  if (sdwrap_hist_event_subtype_check(kTraceEventId, level) == 0) {
    TraceRecord rec;
    rec.level = level;
    std::snprintf(rec.text, sizeof rec.text, fmt, args...);
    const uint32_t len = static_cast<uint32_t>(strnlen(rec.text, sizeof rec.text - 1));
    sdwrap_hist_event(kTraceEventId, 4 + len + 1, &rec);
  }
  if (sdwrap_chk_int(level, 0, 0, 1) != 0) {
    buginf(1, &sdwrap_dbg_modname, 0, fmt, args...);
  }
}
#pragma GCC diagnostic pop

// Never called: lets the compiler check a trace point's format.
inline void check_format(const char *, ...) __attribute__((format(printf, 1, 2)));
inline void check_format(const char *, ...) {}

}  // namespace vz

#define VZ_TRACE_AT(level, ...)                 \
  do {                                          \
    if (false) ::vz::check_format(__VA_ARGS__); \
    ::vz::trace_point(level, __VA_ARGS__);      \
  } while (0)

// Trace level 103: progress.
#define TRACE(...) VZ_TRACE_AT(::vz::kLevelTrace, __VA_ARGS__)
// Error level 102: failures.
#define TRACE_ERR(...) VZ_TRACE_AT(::vz::kLevelError, __VA_ARGS__)

#endif  // VZ_FRAME_TRACE_H_
