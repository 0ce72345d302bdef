// audit_trail.cc: appending to and rotating the trail, its numbering and
// its loss lines (audit_trail.h).
#include "common/audit_trail.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "common/files.h"
#include "common/trail_internal.h"
#include "common/writer_lock.h"

namespace vztools {
namespace {

constexpr size_t kPendingLen = 21;  // 20 digits and a newline
constexpr size_t kBootIdLen = 37;   // a UUID and a newline
constexpr char kBootIdPath[] = "/proc/sys/kernel/random/boot_id";
constexpr char kUncleanStopReason[] =
    "numbers reserved before an unclean stop; their records, if any, are lost";
constexpr char kInHandReason[] =
    "the writer ended between the write and its record; the write may have committed";
constexpr char kMissingReason[] = "numbers used whose records the trail no longer holds";

// This boot of the machine: written data it has not synced is still there
// for a later open in the same boot.
std::string boot_id() {
  char id[kBootIdLen + 1] = {};
  const int fd = ::open(kBootIdPath, O_RDONLY | O_CLOEXEC);
  const bool ok = fd >= 0 && read(fd, id, kBootIdLen) == static_cast<ssize_t>(kBootIdLen);
  if (fd >= 0) ::close(fd);
  return ok ? std::string(id, kBootIdLen) : std::string();
}

// True when the pending file was last opened in this boot (its second line
// is the boot's id); then its mark and the trail are as the last writer
// left them. Marks the file for this boot either way.
bool opened_in_this_boot(int pending_fd) {
  const std::string now = boot_id();
  char was[kBootIdLen] = {};
  const bool same =
      !now.empty() &&
      pread(pending_fd, was, kBootIdLen, kPendingLen) == static_cast<ssize_t>(kBootIdLen) &&
      now.compare(0, kBootIdLen, was, kBootIdLen) == 0;
  if (!same && !now.empty()) {
    [[maybe_unused]] const ssize_t n = pwrite(pending_fd, now.data(), kBootIdLen, kPendingLen);
  }
  return same;
}

// The sequence in the pending file at fd; 0 when there is none.
uint64_t read_pending(int fd) {
  char buf[kPendingLen + 1] = {};
  // A pending file just created is empty, so the short read means that no sequence was noted.
  if (pread(fd, buf, kPendingLen, 0) != static_cast<ssize_t>(kPendingLen)) return 0;
  uint64_t seq = 0;
  for (size_t i = 0; i + 1 < kPendingLen; ++i) {
    if (buf[i] < '0' || buf[i] > '9') return 0;
    seq = seq * 10 + static_cast<uint64_t>(buf[i] - '0');
  }
  return seq;
}

// What the newest file that accounts for any number says: its newest
// number and that line's epoch; and the lines of the current file that
// were skipped.
struct TrailScan {
  uint64_t newest = 0;
  uint64_t epoch = 0;
  uint64_t torn = 0;
};

TrailScan scan_newest(const std::vector<std::string> &files) {
  TrailScan scan;
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    const int fd = open_trail_for_reading(*it);
    if (fd < 0) continue;
    uint64_t skipped = 0;
    each_trail_line(
        fd,
        [&](const std::string &line) {
          uint64_t first = 0, last = 0;
          if (!line_numbers(line, &first, &last)) {
            ++skipped;
          } else if (last > scan.newest) {
            scan.newest = last;
            scan.epoch = line_epoch(line);
          }
          return true;
        },
        &skipped);
    ::close(fd);
    if (it == files.rbegin()) scan.torn = skipped;
    if (scan.newest > 0) break;
  }
  return scan;
}

// At most kLossReasonMax bytes, cut on a UTF-8 character's boundary.
std::string bounded_reason(const std::string &why) {
  return std::string(utf8_head(why, kLossReasonMax));
}

std::string loss_line(const SeqRange &r, const std::string &reason, uint64_t epoch) {
  RecordJson line;
  line["seq_lost"] = RecordJson{{"first", r.first}, {"last", r.last}, {"reason", reason}};
  line["time_ms"] = utc_now_ms();
  line["epoch"] = epoch_text(epoch);
  return record_text(line);
}

}  // namespace

std::string trail_path_for(const std::string &uri) { return db_file_path(uri) + ".audit"; }

int64_t utc_now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool AuditTrail::open(const TrailOptions &o) {
  close();
  options_ = o;
  losses_.clear();
  uint64_t pending_size = 0;
  pending_fd_ = open_private_file((o.path + ".pending").c_str(), &pending_size);
  if (pending_fd_ < 0) {
    error_ = "cannot open " + o.path + ".pending: " + log_open_error(errno);
    return false;
  }
  if (!scan_and_number() || !open_current()) {
    ::close(pending_fd_);  // not close(): a half-made numbering lowers nothing
    pending_fd_ = -1;
    close_current();
    return false;
  }
  write_losses();  // else kept until the trail takes lines
  return true;
}

// The next sequence and the epoch, from the trail, the write in hand and
// the reservation (audit_trail.h); a reservation is made when there is
// none, so the epoch is kept from the start.
bool AuditTrail::scan_and_number() {
  const std::vector<std::string> files = trail_files(options_);
  const TrailScan scan = scan_newest(files);
  SeqFile seq;
  if (!read_seq_file(seq_path(), &seq, &error_)) return false;
  torn_ = scan.torn;
  newest_ = scan.newest;
  epoch_ = seq.exists ? seq.epoch : scan.epoch;
  if (!seq.exists && files.empty() && !new_epoch(&epoch_)) {
    error_ = "cannot give the audit trail an epoch: " + std::string(strerror(errno));
    return false;
  }
  const uint64_t pending = read_pending(pending_fd_);
  unrecorded_ = pending > newest_ ? pending : 0;
  reserved_seq_ = seq.reserved;
  // In the same boot the trail and the mark hold every number handed out;
  // after a reboot (a power loss) only the reservation is sure to.
  const uint64_t known = std::max(newest_, pending);
  const bool jump = !opened_in_this_boot(pending_fd_) && reserved_seq_ > known;
  next_seq_ = (jump ? reserved_seq_ : known) + 1;
  marked_ = 0;
  skipped_ = {};
  if (next_seq_ - 1 > newest_) skipped_ = {newest_ + 1, next_seq_ - 1};
  if (pending > newest_ + 1) losses_.push_back({{newest_ + 1, pending}, kMissingReason});
  if (pending == newest_ + 1) losses_.push_back({{pending, pending}, kInHandReason});
  if (jump) losses_.push_back({{known + 1, reserved_seq_}, kUncleanStopReason});
  return seq.exists || reserve_numbers(next_seq_ - 1);
}

bool AuditTrail::mark_pending() {
  char line[kPendingLen + 1];
  std::snprintf(line, sizeof line, "%020llu\n", static_cast<unsigned long long>(next_seq_));
  if (pwrite(pending_fd_, line, kPendingLen, 0) == static_cast<ssize_t>(kPendingLen)) {
    marked_ = next_seq_;
    return true;
  }
  error_ = "cannot write " + options_.path + ".pending: " + strerror(errno);
  return false;
}

bool AuditTrail::open_current() {
  reserved_to_ = 0;
  fd_ = open_log_file(options_.path.c_str(), &size_);
  struct stat st {};
  if (fd_ < 0 || fstat(fd_, &st) != 0) {
    error_ = "cannot open the audit trail " + options_.path + ": " + log_open_error(errno);
    close_current();
    return false;
  }
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  // A torn last line stays a line of its own.
  char last = '\n';
  if (size_ > 0) {
    const int rfd = open_trail_for_reading(options_.path);
    if (rfd >= 0 && pread(rfd, &last, 1, static_cast<off_t>(size_ - 1)) != 1) last = '\n';
    if (rfd >= 0) ::close(rfd);
  }
  if (last != '\n') {
    if (!write_all(fd_, "\n")) {
      error_ = "cannot write the audit trail " + options_.path + ": " + strerror(errno);
      close_current();
      return false;
    }
    ++size_;
  }
  return true;
}

// What was allocated ahead is given back, so a trail at rest takes only its
// bytes; a failure only keeps it.
void AuditTrail::close_current() {
  if (fd_ >= 0 && reserved_to_ > 0) {
    [[maybe_unused]] const int rc = ftruncate(fd_, static_cast<off_t>(size_));
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  reserved_to_ = 0;
}

// True while the trail's path names the file held open; else the file is
// let go (it is opened again, with its checks, at the next write).
bool AuditTrail::still_named() {
  struct stat st {};
  const char *why = nullptr;
  if (lstat(options_.path.c_str(), &st) != 0) {
    why = "it was removed or moved";
  } else if (S_ISLNK(st.st_mode)) {
    why = "it was replaced by a symbolic link";
  } else if (st.st_dev != dev_ || st.st_ino != ino_) {
    why = "it was replaced by another file";
  }
  if (why == nullptr) return true;
  error_ = "the audit trail " + options_.path + " is no longer the file being written (" + why +
           "); it is opened again at the next write";
  close_current();
  return false;
}

bool AuditTrail::reserve() {
  if (pending_fd_ < 0) {
    if (options_.path.empty() || !open(options_)) return false;
  }
  if (fd_ >= 0 && !still_named()) return false;
  if (fd_ < 0 && !open_current()) return false;
  if (!write_losses()) return false;
  if (size_ > 0 && size_ + kRecordRoom > options_.max_bytes && !rotate()) return false;
  if (!reserve_room()) return false;
  if (next_seq_ > reserved_seq_ && !reserve_numbers(next_seq_ - 1 + kSeqBlock)) return false;
  return mark_pending();
}

bool AuditTrail::reserve_room() {
  if (size_ + kRecordRoom <= reserved_to_) return true;
  if (fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(size_),
                static_cast<off_t>(kReserveBytes)) == 0) {
    reserved_to_ = size_ + kReserveBytes;
    return true;
  }
  if (errno == EOPNOTSUPP) return true;
  error_ = "the audit trail " + options_.path + " has no room: " + strerror(errno);
  return false;
}

bool AuditTrail::reserve_numbers(uint64_t up_to) {
  if (!write_seq_file(seq_path(), epoch_, up_to, &error_)) return false;
  reserved_seq_ = up_to;
  return true;
}

bool AuditTrail::rotate() {
  // What was reserved ahead is given back; a failure only keeps it.
  close_current();
  for (unsigned k = options_.keep; k >= 2; --k) {
    const std::string from = options_.path + "." + std::to_string(k - 1);
    rename(from.c_str(), (options_.path + "." + std::to_string(k)).c_str());
  }
  if (options_.keep >= 1) {
    rename(options_.path.c_str(), (options_.path + ".1").c_str());
  } else {
    unlink(options_.path.c_str());
  }
  return open_current();
}

// Appends text and its newline, starting the next file first when it
// would pass max_bytes; a line cut short is cut back off.
bool AuditTrail::write_line(const std::string &text) {
  if (fd_ < 0 && !open_current()) return false;
  if (size_ > 0 && size_ + text.size() + 1 > options_.max_bytes && !rotate()) return false;
  size_t written = 0;
  if (!write_all(fd_, text + "\n", &written)) {
    error_ = "cannot write the audit trail " + options_.path + ": " + strerror(errno);
    reserved_to_ = 0;  // a cut frees what was allocated beyond the end
    if (written > 0 && ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
      size_ += written;  // it stays torn, and is skipped as such
    }
    return false;
  }
  size_ += written;
  unsynced_ = true;
  return true;
}

bool AuditTrail::write_losses() {
  size_t done = 0;
  for (; done < losses_.size(); ++done) {
    const Loss &l = losses_[done];
    if (!write_line(loss_line(l.numbers, l.reason, epoch_))) break;
  }
  losses_.erase(losses_.begin(), losses_.begin() + static_cast<ptrdiff_t>(done));
  return losses_.empty();
}

// A record that could not be written: its number gets a loss line later,
// joined to the one before when they follow each other for the same cause.
void AuditTrail::lose(uint64_t seq) {
  const std::string reason =
      bounded_reason("the record could not be written after its write committed: " + error_);
  if (!losses_.empty() && losses_.back().numbers.last + 1 == seq &&
      losses_.back().reason == reason) {
    losses_.back().numbers.last = seq;
    return;
  }
  losses_.push_back({{seq, seq}, reason});
}

std::string AuditTrail::append(RecordJson record, int64_t time_ms) {
  const uint64_t seq = next_seq_++;
  if (seq > reserved_seq_ && !reserve_numbers(seq - 1 + kSeqBlock)) {
    lose(seq);
    return "";
  }
  RecordJson line;
  line["seq"] = seq;
  line["time_ms"] = time_ms;
  line["epoch"] = epoch_text(epoch_);
  for (auto &item : record.items()) line[item.key()] = std::move(item.value());
  const std::string text = record_text(line);
  if (!write_line(text)) {
    lose(seq);
    return "";
  }
  return text;
}

bool AuditTrail::sync() {
  if (fd_ < 0 || !unsynced_) return true;
  unsynced_ = false;
  return fdatasync(fd_) == 0;
}

void AuditTrail::close() {
  if (pending_fd_ >= 0) {
    if (fd_ >= 0) write_losses();
    const bool synced = sync();
    // Numbers above the last one used were never handed out: the next open
    // need not skip them. Unsynced records keep the block, so a power loss
    // after this close is still seen as one.
    const uint64_t used = std::max(next_seq_ - 1, marked_);
    if (synced && losses_.empty() && used < reserved_seq_) reserve_numbers(used);
    ::close(pending_fd_);
    pending_fd_ = -1;
  }
  close_current();
}

}  // namespace vztools
