// trail_reading.cc: reading the audit trail (audit_trail.h): its lines,
// records and loss lines, the whole trail oldest first, and the cursor
// that follows the files across rotation and says what it could not find.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/audit_trail.h"
#include "common/change_stream.h"
#include "common/trail_internal.h"

namespace vztools {
namespace {

constexpr size_t kReadChunk = 64u << 10;
constexpr size_t kLongestLine = kMaxRecordBytes + 256;

bool same_file(const std::string &path, dev_t dev, ino_t ino) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

// The first number a file accounts for (its first record or loss line); 0
// when it holds none.
uint64_t first_number_of(const std::string &path) {
  const int fd = open_trail_for_reading(path);
  if (fd < 0) return 0;
  uint64_t first = 0, last = 0, torn = 0;
  each_trail_line(
      fd, [&](const std::string &line) { return !line_numbers(line, &first, &last); }, &torn);
  ::close(fd);
  return first;
}

}  // namespace

int open_trail_for_reading(const std::string &path) {
  return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

void each_trail_line(int fd, const std::function<bool(const std::string &)> &cb, uint64_t *torn) {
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
    if (pending.size() > kLongestLine) {
      pending.clear();
      skipping = true;
      ++*torn;
    }
  }
  if (!pending.empty() || skipping) ++*torn;
}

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

bool line_lost(const std::string &line, uint64_t *first, uint64_t *last, std::string *reason) {
  static constexpr char kHead[] = "{\"seq_lost\":{";
  if (line.compare(0, sizeof kHead - 1, kHead) != 0 || line.back() != '}') return false;
  const RecordJson j = RecordJson::parse(line, nullptr, false);
  if (!j.is_object()) return false;
  const auto found = j.find("seq_lost");
  if (found == j.end() || !found->is_object()) return false;
  const RecordJson &lost = *found;
  const auto number = [&](const char *key) {
    const auto it = lost.find(key);
    return it != lost.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
  };
  const uint64_t a = number("first"), b = number("last");
  if (a == 0 || b < a) return false;
  *first = a;
  *last = b;
  if (reason != nullptr) {
    const auto it = lost.find("reason");
    *reason = it != lost.end() && it->is_string() ? it->get<std::string>() : "";
  }
  return true;
}

bool line_numbers(const std::string &line, uint64_t *first, uint64_t *last) {
  if (const uint64_t seq = line_seq(line); seq != 0) {
    *first = *last = seq;
    return true;
  }
  return line_lost(line, first, last, nullptr);
}

void read_trail(const TrailOptions &o, const LineFn &on_record, uint64_t *skipped) {
  read_trail(
      o, on_record, [](const std::string &) { return true; }, skipped);
}

void read_trail(const TrailOptions &o, const LineFn &on_record, const LineFn &on_lost,
                uint64_t *skipped) {
  bool go_on = true;
  for (const std::string &file : trail_files(o)) {
    const int fd = open_trail_for_reading(file);
    if (fd < 0) continue;
    each_trail_line(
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

TrailCursor::TrailCursor(TrailOptions o, uint64_t from)
    : options_(std::move(o)), want_(from), check_gap_(from > 0) {}

TrailCursor::~TrailCursor() {
  if (fd_ >= 0) ::close(fd_);
}

bool TrailCursor::open_file(const std::string &path) {
  const int fd = open_trail_for_reading(path);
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

// The newest file whose first number is at most the one wanted, else the
// oldest: where the wanted number is, if any file still holds it.
bool TrailCursor::open_holding_want(const std::vector<std::string> &files) {
  size_t pick = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const uint64_t first = first_number_of(files[i]);
    if (first != 0 && first <= want_) pick = i;
  }
  return !files.empty() && open_file(files[pick]);
}

// Moves to the file after the one read to its end, followed by its
// identity through its renames; false when that one is the current file
// (nothing more for now). A file removed before it was read to its end
// leaves the cursor to find the number it wants elsewhere.
bool TrailCursor::advance_file() {
  const std::vector<std::string> files = trail_files(options_);
  if (started_) {
    for (size_t i = 0; i < files.size(); ++i) {
      if (!same_file(files[i], dev_, ino_)) continue;
      return i + 1 < files.size() && open_file(files[i + 1]);
    }
    check_gap_ = want_ > 0;
  }
  return open_holding_want(files);
}

// True when line is to be given: a line that is no record is given as it
// is; a record or loss line below the number wanted was given already.
bool TrailCursor::take(const std::string &line, TrailGap *gap) {
  uint64_t first = 0, last = 0;
  if (!line_numbers(line, &first, &last)) return true;
  if (last < want_) return false;
  if (check_gap_ && first > want_ && gap != nullptr) *gap = {want_, first - 1};
  check_gap_ = false;
  want_ = last + 1;
  return true;
}

bool TrailCursor::next(std::string *line, TrailGap *gap) {
  if (gap != nullptr) *gap = {};
  if (!started_ && !advance_file()) return false;
  for (;;) {
    const size_t nl = buf_.find('\n', buf_off_);
    if (nl != std::string::npos) {
      line->assign(buf_, buf_off_, nl - buf_off_);
      buf_off_ = nl + 1;
      if (take(*line, gap)) return true;
      continue;
    }
    buf_.erase(0, buf_off_);
    buf_off_ = 0;
    if (buf_.size() > kLongestLine) buf_.clear();  // no record is this long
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
