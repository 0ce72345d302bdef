// audit_trail.cc: appending, rotating and reading the trail (audit_trail.h).
#include "common/audit_trail.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/change_stream.h"
#include "common/files.h"
#include "common/writer_lock.h"

namespace vztools {
namespace {

constexpr size_t kReadChunk = 64u << 10;

int open_for_reading(const std::string &path) {
  return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

// Calls cb with each line of the file at fd (without its newline); a last
// piece without a newline is counted in *torn. Lines longer than a record
// may be are skipped and counted too.
void each_line(int fd, const std::function<bool(const std::string &)> &cb, uint64_t *torn) {
  std::string pending;
  char buf[kReadChunk];
  bool skipping = false;
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t start = 0;
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
      if (buf[i] != '\n') continue;
      if (!skipping) {
        pending.append(buf + start, i - start);
        if (!cb(pending)) return;
      }
      pending.clear();
      skipping = false;
      start = i + 1;
    }
    if (!skipping) pending.append(buf + start, static_cast<size_t>(n) - start);
    if (pending.size() > kMaxRecordBytes + 256) {
      pending.clear();
      skipping = true;
      ++*torn;
    }
  }
  if (!pending.empty() || skipping) ++*torn;
}

}  // namespace

std::string trail_path_for(const std::string &uri) { return db_file_path(uri) + ".audit"; }

std::vector<std::string> trail_files(const TrailOptions &o) {
  std::vector<std::string> out;
  for (unsigned k = o.keep; k >= 1; --k) {
    const std::string name = o.path + "." + std::to_string(k);
    struct stat st {};
    if (lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(name);
  }
  struct stat st {};
  if (lstat(o.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(o.path);
  return out;
}

uint64_t line_seq(const std::string &line) {
  static constexpr char kHead[] = "{\"seq\":";
  constexpr size_t kHeadLen = sizeof kHead - 1;
  if (line.size() < kHeadLen + 2 || line.compare(0, kHeadLen, kHead) != 0 || line.back() != '}') {
    return 0;
  }
  uint64_t seq = 0;
  size_t i = kHeadLen;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && i < kHeadLen + 19; ++i) {
    seq = seq * 10 + static_cast<uint64_t>(line[i] - '0');
  }
  return i < line.size() && line[i] == ',' ? seq : 0;
}

namespace {

constexpr size_t kPendingLen = 21;  // 20 digits and a newline

// The sequence in the pending file at fd; 0 when there is none.
uint64_t read_pending(int fd) {
  char buf[kPendingLen + 1] = {};
  if (pread(fd, buf, kPendingLen, 0) != static_cast<ssize_t>(kPendingLen)) return 0;
  uint64_t seq = 0;
  for (size_t i = 0; i + 1 < kPendingLen; ++i) {
    if (buf[i] < '0' || buf[i] > '9') return 0;
    seq = seq * 10 + static_cast<uint64_t>(buf[i] - '0');
  }
  return seq;
}

}  // namespace

bool AuditTrail::open(const TrailOptions &o) {
  close();
  options_ = o;
  torn_ = 0;
  unrecorded_ = 0;
  next_seq_ = 1;
  // The newest file that holds a record gives the sequence.
  const std::vector<std::string> files = trail_files(o);
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    const int fd = open_for_reading(*it);
    if (fd < 0) continue;
    uint64_t newest = 0, skipped = 0;
    each_line(
        fd,
        [&](const std::string &line) {
          const uint64_t seq = line_seq(line);
          if (seq == 0) ++skipped;
          newest = std::max(newest, seq);
          return true;
        },
        &skipped);
    ::close(fd);
    if (it == files.rbegin()) torn_ = skipped;
    if (newest > 0) {
      next_seq_ = newest + 1;
      break;
    }
  }
  uint64_t pending_size = 0;
  pending_fd_ = open_private_file((o.path + ".pending").c_str(), &pending_size);
  if (pending_fd_ < 0) {
    error_ = "cannot open " + o.path + ".pending: " + log_open_error(errno);
    return false;
  }
  if (const uint64_t pending = read_pending(pending_fd_); pending >= next_seq_) {
    unrecorded_ = pending;
    next_seq_ = pending + 1;
  }
  return open_current();
}

bool AuditTrail::mark_pending() {
  char line[kPendingLen + 1];
  std::snprintf(line, sizeof line, "%020llu\n", static_cast<unsigned long long>(next_seq_));
  if (pwrite(pending_fd_, line, kPendingLen, 0) == static_cast<ssize_t>(kPendingLen)) return true;
  error_ = "cannot write " + options_.path + ".pending: " + strerror(errno);
  return false;
}

bool AuditTrail::open_current() {
  reserved_to_ = 0;
  fd_ = open_log_file(options_.path.c_str(), &size_);
  if (fd_ < 0) {
    error_ = "cannot open the audit trail " + options_.path + ": " + log_open_error(errno);
    return false;
  }
  // A torn last line stays a line of its own.
  char last = '\n';
  if (size_ > 0) {
    const int rfd = open_for_reading(options_.path);
    if (rfd >= 0 && pread(rfd, &last, 1, static_cast<off_t>(size_ - 1)) != 1) last = '\n';
    if (rfd >= 0) ::close(rfd);
  }
  if (last != '\n') {
    if (!write_all(fd_, "\n")) {
      error_ = "cannot write the audit trail " + options_.path + ": " + strerror(errno);
      close();
      return false;
    }
    ++size_;
  }
  return true;
}

bool AuditTrail::reserve() {
  if (pending_fd_ < 0) {
    if (options_.path.empty() || !open(options_)) return false;
  }
  if (fd_ < 0 && !open_current()) return false;
  if (size_ > 0 && size_ + kRecordRoom > options_.max_bytes && !rotate()) return false;
  if (size_ + kRecordRoom <= reserved_to_) return mark_pending();
  if (fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(size_),
                static_cast<off_t>(kReserveBytes)) == 0) {
    reserved_to_ = size_ + kReserveBytes;
    return mark_pending();
  }
  if (errno == EOPNOTSUPP) return mark_pending();
  error_ = "the audit trail " + options_.path + " has no room: " + strerror(errno);
  return false;
}

bool AuditTrail::rotate() {
  // What was reserved ahead is given back; a failure only keeps it.
  [[maybe_unused]] const int rc = ftruncate(fd_, static_cast<off_t>(size_));
  ::close(fd_);
  fd_ = -1;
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

std::string AuditTrail::append(RecordJson record, int64_t time_ms) {
  RecordJson line;
  line["seq"] = next_seq_++;
  line["time_ms"] = time_ms;
  for (auto &item : record.items()) line[item.key()] = std::move(item.value());
  const std::string text = record_text(line);
  if (fd_ < 0 && !open_current()) return "";
  if (size_ > 0 && size_ + text.size() + 1 > options_.max_bytes && !rotate()) return "";
  size_t written = 0;
  if (!write_all(fd_, text + "\n", &written)) {
    error_ = "cannot write the audit trail " + options_.path + ": " + strerror(errno);
    reserved_to_ = 0;  // a cut frees what was allocated beyond the end
    if (written > 0 && ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
      size_ += written;  // it stays torn, and is skipped as such
    }
    return "";
  }
  size_ += written;
  unsynced_ = true;
  return text;
}

bool AuditTrail::sync() {
  if (fd_ < 0 || !unsynced_) return true;
  unsynced_ = false;
  return fdatasync(fd_) == 0;
}

void AuditTrail::close() {
  // What was allocated ahead is given back, so a trail at rest takes only
  // its bytes; a failure only keeps it.
  if (fd_ >= 0 && reserved_to_ > 0) {
    [[maybe_unused]] const int rc = ftruncate(fd_, static_cast<off_t>(size_));
  }
  if (fd_ >= 0) ::close(fd_);
  if (pending_fd_ >= 0) ::close(pending_fd_);
  fd_ = pending_fd_ = -1;
}

void read_trail(const TrailOptions &o, const LineFn &on_record, uint64_t *skipped) {
  read_trail(
      o, on_record, [](const std::string &) { return true; }, skipped);
}

void read_trail(const TrailOptions &o, const LineFn &on_record, const LineFn &on_lost,
                uint64_t *skipped) {
  bool go_on = true;
  for (const std::string &file : trail_files(o)) {
    const int fd = open_for_reading(file);
    if (fd < 0) continue;
    each_line(
        fd,
        [&](const std::string &line) {
          uint64_t first = 0, last = 0;
          if (line_seq(line) != 0) {
            go_on = on_record(line);
          } else if (line_lost(line, &first, &last, nullptr)) {
            go_on = on_lost(line);
          } else {
            ++*skipped;
          }
          return go_on;
        },
        skipped);
    ::close(fd);
    if (!go_on) return;
  }
}

TrailCursor::~TrailCursor() {
  if (fd_ >= 0) ::close(fd_);
}

// Moves to the file after the one read to its end; false when that one is
// the current file (nothing more for now).
bool TrailCursor::advance_file() {
  const std::vector<std::string> files = trail_files(options_);
  size_t next = 0;  // the one read is gone: start again at the oldest
  if (started_) {
    for (size_t i = 0; i < files.size(); ++i) {
      struct stat st {};
      if (lstat(files[i].c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
        if (i + 1 == files.size()) return false;
        next = i + 1;
        break;
      }
    }
  }
  if (next >= files.size()) return false;
  const int fd = open_for_reading(files[next]);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  started_ = true;
  buf_.clear();
  buf_off_ = 0;
  return true;
}

bool TrailCursor::next(std::string *line) {
  if (!started_ && !advance_file()) return false;
  for (;;) {
    const size_t nl = buf_.find('\n', buf_off_);
    if (nl != std::string::npos) {
      line->assign(buf_, buf_off_, nl - buf_off_);
      buf_off_ = nl + 1;
      return true;
    }
    buf_.erase(0, buf_off_);
    buf_off_ = 0;
    if (buf_.size() > kMaxRecordBytes + 256) buf_.clear();  // no record is this long
    char chunk[kReadChunk];
    const ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      buf_.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (!advance_file()) return false;
  }
}

}  // namespace vztools
