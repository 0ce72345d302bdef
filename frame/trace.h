// trace.h: the library's trace points.
//
// One trace point does both steps of the platform's trace facility: it
// records the formatted message (cut to 511 characters) in the event
// history when the facility asks for it, and, independently, hands the same
// format and arguments to the debug print when that is enabled for the
// level. The debug print takes a format and arguments and has no va_list
// form, so a trace point ends in a function template (trace_emit) that
// passes its arguments on unchanged; the TRACE and TRACE_ERR macros add
// printf format checking.
//
// A trace point asks the facility first and does nothing more for a level
// it keeps nowhere: the macros (TRACE, TRACE_ERR, VZ_TRACE_POINT) do not
// even evaluate the arguments then, so no status text or label copy is made
// for a message nobody reads. The recorded text comes from format_trace
// (trace_format.h), the same bytes snprintf writes.
//
// Every message text sits in the file of the function that traces it. The
// texts, and the message tables of the frames (LabelTableMessages,
// NameTableMessages, LookupMessages), are observable and fixed as they
// are, odd spacing and all ("error %dfor", "not found \n", a trailing
// blank): logs and the people who read them rely on the exact bytes, so
// none of them is to be "fixed".
#ifndef VZ_FRAME_TRACE_H_
#define VZ_FRAME_TRACE_H_

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "frame/trace_format.h"
#include "vzplat/trace.h"

namespace vz {

constexpr uint32_t kTraceEventId = 0x730000;
constexpr uint32_t kLevelError = 102;
constexpr uint32_t kLevelTrace = 103;

struct TraceRecord {
  uint32_t level;
  char text[512];
};

// What the facility wants of a message of one level.
struct TraceWants {
  bool record;  // in the event history
  bool print;   // on the debug print
  explicit operator bool() const { return record || print; }
};

inline TraceWants trace_wants(uint32_t level) {
  return {sdwrap_hist_event_subtype_check(kTraceEventId, level) == 0,
          sdwrap_chk_int(level, 0, 0, 1) != 0};
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
template <typename... Args>
void trace_emit(TraceWants wants, uint32_t level, const char *fmt, Args... args) {
  if (wants.record) {
    TraceRecord rec;
    rec.level = level;
    const size_t len = format_trace(rec.text, sizeof rec.text, fmt, args...);
    sdwrap_hist_event(kTraceEventId, static_cast<uint32_t>(4 + len + 1), &rec);
  }
  if (wants.print) buginf(1, &sdwrap_dbg_modname, 0, fmt, args...);
}
#pragma GCC diagnostic pop

// Never called: lets the compiler check a trace point's format.
inline void check_format(const char *, ...) __attribute__((format(printf, 1, 2)));
inline void check_format(const char *, ...) {}

}  // namespace vz

// A trace point whose arguments are evaluated only when the message is
// wanted; the format may come from a table of messages.
#define VZ_TRACE_POINT(level, ...)                                     \
  do {                                                                 \
    if (const ::vz::TraceWants vz_wants_ = ::vz::trace_wants(level)) { \
      ::vz::trace_emit(vz_wants_, level, __VA_ARGS__);                 \
    }                                                                  \
  } while (0)

#define VZ_TRACE_AT(level, ...)                 \
  do {                                          \
    if (false) ::vz::check_format(__VA_ARGS__); \
    VZ_TRACE_POINT(level, __VA_ARGS__);         \
  } while (0)

// Trace level 103: progress.
#define TRACE(...) VZ_TRACE_AT(::vz::kLevelTrace, __VA_ARGS__)
// Error level 102: failures.
#define TRACE_ERR(...) VZ_TRACE_AT(::vz::kLevelError, __VA_ARGS__)

#endif  // VZ_FRAME_TRACE_H_
