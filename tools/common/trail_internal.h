// trail_internal.h: what the audit trail's writer (audit_trail.cc) and its
// readers (trail_reading.cc) share, and the sequence-reservation file
// (trail_numbering.cc). Not for use outside the trail: audit_trail.h is its
// interface.
//
// The reservation file "F.audit.seq" is one fixed-width line
// "epoch <16 lowercase hex digits> reserved <20 decimal digits>\n", replaced
// whole (a temporary file, fsynced, renamed over it, the directory fsynced),
// so a reader finds the old line or the new one, never a mix.
#ifndef VZ_TOOLS_COMMON_TRAIL_INTERNAL_H_
#define VZ_TOOLS_COMMON_TRAIL_INTERNAL_H_

#include <cstdint>
#include <functional>
#include <string>

namespace vztools {

// Opens a trail file for reading: never through a symlink, never blocking.
int open_trail_for_reading(const std::string &path);

// Calls cb with each line of the file at fd (without its newline); a last
// piece without a newline is counted in *torn. Lines longer than a record
// may be are skipped and counted too. Stops when cb returns false.
void each_trail_line(int fd, const std::function<bool(const std::string &)> &cb, uint64_t *torn);

// The numbers a line accounts for: a record's sequence (first == last) or
// a loss line's range. False for any other line.
bool line_numbers(const std::string &line, uint64_t *first, uint64_t *last);

// The epoch a line carries ("epoch":"<hex>" among its leading fields); 0
// when it carries none.
uint64_t line_epoch(const std::string &line);

struct SeqFile {
  bool exists = false;
  uint64_t epoch = 0;
  uint64_t reserved = 0;  // every number up to here may have been handed out
};

// Reads the reservation file at path into *out (exists false when there is
// none). False, with *error saying why, when it is there but unreadable.
bool read_seq_file(const std::string &path, SeqFile *out, std::string *error);
// Replaces the reservation file durably. False, with *error, when it could
// not be made durable (the reservation then does not hold).
bool write_seq_file(const std::string &path, uint64_t epoch, uint64_t reserved, std::string *error);

// A new random epoch, never 0. False when the kernel gives no randomness.
bool new_epoch(uint64_t *epoch);

}  // namespace vztools

#endif  // VZ_TOOLS_COMMON_TRAIL_INTERNAL_H_
