// change_record.h: the change record (its fields are documented in
// change_stream.h) made from the records before and after a write.
//
// The daemon and `vzcfg --db` both describe a write by its request kind,
// its operation, its status and up to three records of the kind, all in
// network order as a request carries them: the request's own record, the
// entry as it was before (a GET with the request's key) and the entry as
// written (the SET's answer). The fields that differ between before and
// after are the record's "changes"; the key comes from the entry as written,
// else as it was, else from the request.
#ifndef VZ_TOOLS_COMMON_CHANGE_RECORD_H_
#define VZ_TOOLS_COMMON_CHANGE_RECORD_H_

#include <sys/types.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vztools {

using RecordJson = nlohmann::ordered_json;

// Who made a write.
struct ChangePeer {
  uint32_t uid = 0;
  int32_t pid = 0;
  std::string claimed_name;  // /proc/PID/comm, as the process names itself
};

// One write, as described above. before and after are null when there was
// no entry (a new one, a failed GET) or is none (a delete, a failure).
struct ChangeInput {
  uint32_t kind = 0;
  const char *operation = "set";  // "set", "delete" or "partial set"
  int32_t status = 0;
  const uint8_t *request = nullptr;
  const uint8_t *before = nullptr;
  const uint8_t *after = nullptr;
};

// The record's bytes of request kind kind; 0 for a kind without changes
// to record (key generation, enrollment, common operations, unknown).
uint32_t recorded_size(uint32_t kind);
// The table's name as vzcfg names it ("trustpoint", "debug", ...); "" for
// a kind recorded_size does not know.
const char *table_name(uint32_t kind);

// The record without "seq" and "time_ms", which the trail adds.
// REQUIRES: recorded_size(in.kind) != 0; every record given holds that
// many bytes.
RecordJson describe_change(const char *source, const ChangePeer &peer, const ChangeInput &in);

// The process name pid claims (/proc/PID/comm without its newline); ""
// when it cannot be read.
std::string claimed_name(pid_t pid);

// One line of JSON text (no newline). Never throws: text that is not
// UTF-8 has already been given its "_hex" form.
std::string record_text(const RecordJson &record);

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool utf8_valid(const uint8_t *s, size_t n);
// The longest head of text, at most max bytes, that ends on a character's
// boundary.
std::string_view utf8_head(std::string_view text, size_t max);

}  // namespace vztools

#endif  // VZ_TOOLS_COMMON_CHANGE_RECORD_H_
