// audit_trail.h: the append-only file of change records beside the
// configuration database, and its readers.
//
// The trail of database file F is "F.audit": one change record a line
// (change_stream.h gives its fields), each line "{"seq":N,"time_ms":T,...}"
// and a newline. Before a line would take the file past max_bytes it is
// renamed to "F.audit.1" (the older ones to .2 and on, up to .keep; the
// oldest beyond is removed) and a new file is started, so at most
// max_bytes * (keep + 1) bytes are kept. Files are created 0640, never
// opened through a symlink, and one with a second hard link is refused
// (files.h's rules for log files).
//
// The sequence is kept in the trail alone: at open the newest record of the
// newest file that holds one gives the next sequence. A line without its
// newline (a write cut short by a crash or a full disk) is skipped and
// counted, and the next record starts on a line of its own.
//
// The write in hand: before each write reserve() also puts the sequence its
// record will carry into "F.audit.pending" (a fixed-width line written over
// in place, no sync). When the writer ends between a write's commit and its
// record, the next open finds that sequence above the trail's newest:
// unrecorded() names it, and it is skipped, so no sequence is ever given to
// two changes.
//
// Room before a commit: reserve() keeps at least kRecordRoom bytes (more
// than any change record takes) allocated beyond the file's end, by
// allocating the next kReserveBytes (fallocate, the size kept) whenever less
// is left, and starts the next file first when the record might take this
// one past max_bytes; so a record written after its write committed does
// not meet a full disk, and most writes cost no allocation. A file system that cannot
// allocate ahead is taken at its word (the write may still fail: the
// record is then lost and said so by the caller).
//
// Durability: append() writes the line with write(2), so a record survives
// a crash of its writer once append() has returned; sync() makes the file
// durable (fdatasync), which the daemon batches (tools/common/change_capture.h,
// docs/audit-and-changes.md).
#ifndef VZ_TOOLS_COMMON_AUDIT_TRAIL_H_
#define VZ_TOOLS_COMMON_AUDIT_TRAIL_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/change_record.h"

namespace vztools {

inline constexpr uint64_t kTrailDefaultMaxBytes = 16u << 20;
inline constexpr unsigned kTrailDefaultKeep = 4;
inline constexpr uint64_t kReserveBytes = 256u << 10;
inline constexpr uint64_t kRecordRoom = 16u << 10;

struct TrailOptions {
  std::string path;  // the current file, "<database file>.audit"
  uint64_t max_bytes = kTrailDefaultMaxBytes;
  unsigned keep = kTrailDefaultKeep;
};

// "<database file>.audit" for the database at uri (writer_lock.h's
// db_file_path names the file).
std::string trail_path_for(const std::string &uri);
// The trail's files that exist, oldest first (path.keep ... path.1, path).
std::vector<std::string> trail_files(const TrailOptions &o);

// The sequence of a record line ("{"seq":N,..."), or 0 when the line does
// not start so or does not end its object.
uint64_t line_seq(const std::string &line);
// True when the line is a loss notice instead of a record
// ({"seq_lost":{"first":A,"last":B,"reason":R},...}): the changes A..B
// have no record. Its numbers go to *first and *last and, when reason is
// given, why to *reason.
bool line_lost(const std::string &line, uint64_t *first, uint64_t *last, std::string *reason);
// Why a file of the trail that exists cannot be read ("FILE: reason": not
// a regular file, a symbolic link, no permission, ...); "" when every one
// can. A reader that skipped such a file would show a history with holes
// as if it were whole.
std::string trail_read_problem(const TrailOptions &o);

class AuditTrail {
 public:
  AuditTrail() = default;
  ~AuditTrail() { close(); }
  AuditTrail(const AuditTrail &) = delete;
  AuditTrail &operator=(const AuditTrail &) = delete;

  // Opens (creates) the current file and reads the next sequence. False,
  // with error() saying why, when it cannot.
  bool open(const TrailOptions &o);
  bool is_open() const { return fd_ >= 0; }
  uint64_t next_seq() const { return next_seq_; }
  uint64_t epoch() const { return epoch_; }
  // Records from now on carry at least seq: a new writer's term on the
  // cluster starts above every sequence an earlier term could have used.
  void raise_next_seq(uint64_t seq) {
    if (seq > next_seq_) next_seq_ = seq;
  }
  // Lines of the newest file that were skipped at open (torn or not JSON).
  uint64_t torn_at_open() const { return torn_; }
  // The sequence of a write that was in hand, without its record, when the
  // last writer ended; 0 when there was none.
  uint64_t unrecorded() const { return unrecorded_; }
  const std::string &error() const { return error_; }
  const TrailOptions &options() const { return options_; }

  // True when the next record can be taken: the file is open and room is
  // reserved for it. Else false, error() says why.
  bool reserve();
  // Adds seq and time_ms to record and appends it as one line; returns the
  // line (no newline) or "" with error() set when it could not be written
  // whole (the file is then cut back to before it). The sequence is used up
  // either way, so it is never given twice.
  std::string append(RecordJson record, int64_t time_ms);
  // fdatasync of the current file, when anything was appended since the
  // last one. False when it failed.
  bool sync();
  bool unsynced() const { return unsynced_; }
  void close();

 private:
  bool open_current();
  bool mark_pending();
  bool rotate();
  TrailOptions options_;
  int fd_ = -1;
  uint64_t size_ = 0;
  uint64_t reserved_to_ = 0;  // the current file is allocated up to here
  uint64_t next_seq_ = 1;
  uint64_t epoch_ = 0;
  uint64_t torn_ = 0;
  uint64_t unrecorded_ = 0;
  int pending_fd_ = -1;
  bool unsynced_ = false;
  std::string error_;
};

using LineFn = std::function<bool(const std::string &)>;
// Calls on_record with every whole record line of the trail's files,
// oldest first, and on_lost with every loss line (the first form passes
// them by); lines that are torn or neither are counted in *skipped. Stops
// early when a callback returns false.
void read_trail(const TrailOptions &o, const LineFn &on_record, uint64_t *skipped);
void read_trail(const TrailOptions &o, const LineFn &on_record, const LineFn &on_lost,
                uint64_t *skipped);

// A position in the trail that follows its files across rotation, for a
// reader that takes a few lines at a time (the daemon's history replay).
class TrailCursor {
 public:
  explicit TrailCursor(TrailOptions o) : options_(std::move(o)) {}
  ~TrailCursor();
  TrailCursor(const TrailCursor &) = delete;
  TrailCursor &operator=(const TrailCursor &) = delete;
  // The next whole line, or false at the end of the newest file for now
  // (more may be appended later).
  bool next(std::string *line);

 private:
  bool advance_file();
  TrailOptions options_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool started_ = false;
  std::string buf_;
  size_t buf_off_ = 0;
};

}  // namespace vztools

#endif  // VZ_TOOLS_COMMON_AUDIT_TRAIL_H_
