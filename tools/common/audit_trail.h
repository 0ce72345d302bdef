// audit_trail.h: the append-only file of change records beside the
// configuration database, and its readers.
//
// The trail of database file F is "F.audit": one change record a line
// (change_stream.h gives its fields), each line
// "{"seq":N,"time_ms":T,"epoch":"<16 hex>",...}" and a newline. Before a line
// would take the file past max_bytes it is renamed to "F.audit.1" (the older
// ones to .2 and on, up to .keep; the oldest beyond is removed) and a new
// file is started, so at most max_bytes * (keep + 1) bytes are kept. Files
// are created 0640, never opened through a symlink, and one with a second
// hard link is refused (files.h's rules for log files).
//
// Identity: before each write, reserve() checks that the path still names
// the file it holds (same device and inode, not a symlink). A trail removed,
// moved or replaced under the writer refuses that write (error() says why)
// and is opened again, with the same checks, at the next one; so records
// never go to a file nobody can find.
//
// Numbering never repeats, across restarts, trail resets and power loss.
// Sequences are reserved ahead in blocks of kSeqBlock in "F.audit.seq"
// (trail_internal.h gives its line), made durable before any number above
// the old reservation is used; a clean close lowers it to the last number
// used. At open the next sequence is above the newest record or loss line
// and the write in hand (below); and when the last writer did not close
// cleanly in an earlier boot of the machine (a power loss: what it wrote
// unsynced may be gone, its mark too), above the whole reservation. A
// writer that ended in this same boot left the page cache as it was, so its
// trail and mark still hold every number it handed out. Numbers skipped
// this way get a loss line (skipped_at_open()).
//
// Epoch: a trail that starts from nothing (no trail file, no reservation)
// gets 64 random bits, never 0, kept in the reservation file and carried in
// every record and loss line. A trail written before epochs (records without
// one, no reservation file) keeps epoch 0 for good.
//
// Loss lines: "{"seq_lost":{"first":A,"last":B,"reason":"..."},
// "time_ms":T,"epoch":"<hex>"}" says the records A..B do not exist. One is
// written when the numbering jumps at open, and when a record could not be
// written after its write committed: the numbers are kept until the trail
// takes lines again. line_seq() is 0 for it; line_lost() reads it.
//
// The sequence of a write in hand: before each write reserve() also puts
// the sequence its record will carry into "F.audit.pending" (a fixed-width
// line written over in place, no sync; its second line is the id of the
// boot that last opened the trail). When the writer ends between a write's
// commit and its record, the next open finds that sequence above the
// trail's newest: unrecorded() names it, it is skipped, and it gets a loss
// line. A line without its newline (a write cut short by a crash or a full
// disk) is skipped and counted, and the next record starts on a line of
// its own.
//
// Room before a commit: reserve() keeps at least kRecordRoom bytes (more
// than any change record takes) allocated beyond the file's end, by
// allocating the next kReserveBytes (fallocate, the size kept) whenever less
// is left, and starts the next file first when the record might take this
// one past max_bytes; so a record written after its write committed does
// not meet a full disk, and most writes cost no allocation. A file system
// that cannot allocate ahead is taken at its word (the write may still
// fail: the record is then lost, said so by the caller and by a loss line).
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
#include "common/daemon_protocol.h"

namespace vztools {

inline constexpr uint64_t kTrailDefaultMaxBytes = 16u << 20;
inline constexpr unsigned kTrailDefaultKeep = 4;
inline constexpr uint64_t kReserveBytes = 256u << 10;
inline constexpr uint64_t kRecordRoom = 16u << 10;
// Sequences reserved at a time: one fsync of the reservation per block.
inline constexpr uint64_t kSeqBlock = 1024;
// The longest reason a loss line carries, in bytes: as long as the stream's
// loss notice takes.
inline constexpr size_t kLossReasonMax = kMaxLostReasonBytes;

// Numbers first..last; empty when first is 0.
struct SeqRange {
  uint64_t first = 0;
  uint64_t last = 0;
  bool empty() const { return first == 0; }
};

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
// True when line is a loss line (above); sets the numbers it says are lost
// and, when reason is given, why.
bool line_lost(const std::string &line, uint64_t *first, uint64_t *last, std::string *reason);
// Why a file of the trail that exists cannot be read ("FILE: reason": not
// a regular file, a symbolic link, no permission, ...); "" when every one
// can. A reader that skipped such a file would show a history with holes
// as if it were whole.
std::string trail_read_problem(const TrailOptions &o);
// An epoch as records carry it: 16 lowercase hex digits.
std::string epoch_text(uint64_t epoch);
// UTC now, in milliseconds, as records carry it.
int64_t utc_now_ms();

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
  // The newest number the trail accounted for at open (record or loss line).
  uint64_t newest_at_open() const { return newest_; }
  // Numbers skipped at open because they may have been handed out (the
  // reservation or the write in hand) without a record in the trail.
  SeqRange skipped_at_open() const { return skipped_; }
  const std::string &error() const { return error_; }
  const TrailOptions &options() const { return options_; }

  // True when the next record can be taken: the file is open and room is
  // reserved for it. Else false, error() says why.
  bool reserve();
  // Adds seq and time_ms to record and appends it as one line; returns the
  // line (no newline) or "" with error() set when it could not be written
  // whole (the file is then cut back to before it). The sequence is used up
  // either way, so it is never given twice; a lost one gets a loss line as
  // soon as the trail takes lines again.
  std::string append(RecordJson record, int64_t time_ms);
  // fdatasync of the current file, when anything was appended since the
  // last one. False when it failed.
  bool sync();
  bool unsynced() const { return unsynced_; }
  // Writes what loss lines wait, syncs, lowers the reservation to the last
  // number used, and closes.
  void close();

 private:
  struct Loss {
    SeqRange numbers;
    std::string reason;
  };
  bool scan_and_number();
  bool open_current();
  void close_current();
  bool still_named();
  bool reserve_room();
  bool reserve_numbers(uint64_t up_to);
  bool mark_pending();
  bool rotate();
  bool write_line(const std::string &text);
  bool write_losses();
  void lose(uint64_t seq);
  std::string seq_path() const { return options_.path + ".seq"; }
  TrailOptions options_;
  int fd_ = -1;
  dev_t dev_ = 0;  // the current file's identity
  ino_t ino_ = 0;
  uint64_t size_ = 0;
  uint64_t reserved_to_ = 0;  // the current file is allocated up to here
  uint64_t next_seq_ = 1;
  uint64_t reserved_seq_ = 0;  // numbers up to here are reserved durably
  uint64_t marked_ = 0;        // the last sequence marked in hand
  uint64_t epoch_ = 0;
  uint64_t torn_ = 0;
  uint64_t unrecorded_ = 0;
  uint64_t newest_ = 0;
  SeqRange skipped_;
  std::vector<Loss> losses_;  // numbers whose loss line is still to be written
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

// Numbers a cursor wanted and could not find: first..last are gone.
struct TrailGap {
  uint64_t first = 0;
  uint64_t last = 0;
  bool empty() const { return first == 0; }
};

// A position in the trail that follows its files across rotation, for a
// reader that takes a few lines at a time (the daemon's history replay).
// It follows the file it reads by its identity (an open descriptor reads a
// file renamed or removed to its end) and then the file after it. When that
// file was rotated away before the cursor got to it, the cursor goes on in
// the file that holds the number it wants next, and when no file holds it,
// says which numbers are gone with the next line it gives.
class TrailCursor {
 public:
  // From the oldest line, or from sequence from (lines below it are passed
  // by; the first line given above it names a gap).
  explicit TrailCursor(TrailOptions o, uint64_t from = 0);
  ~TrailCursor();
  TrailCursor(const TrailCursor &) = delete;
  TrailCursor &operator=(const TrailCursor &) = delete;
  // The next whole line, or false at the end of the newest file for now
  // (more may be appended later). When gap is given it is set to the
  // numbers wanted before this line that no file holds (empty: none).
  bool next(std::string *line, TrailGap *gap = nullptr);

 private:
  bool open_file(const std::string &path);
  bool open_holding_want(const std::vector<std::string> &files);
  bool advance_file();
  bool take(const std::string &line, TrailGap *gap);
  TrailOptions options_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool started_ = false;
  uint64_t want_ = 0;       // the next number wanted; 0: any
  bool check_gap_ = false;  // a file was lost: the next line may leave a gap
  std::string buf_;
  size_t buf_off_ = 0;
};

}  // namespace vztools

#endif  // VZ_TOOLS_COMMON_AUDIT_TRAIL_H_
