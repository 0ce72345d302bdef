// trail_numbering.cc: the audit trail's sequence-reservation file and its
// epoch (trail_internal.h). The reservation is what keeps a sequence from
// ever being handed out twice: it is durable before any number it covers
// is used, so a restart after a power loss starts above every number that
// may have been given to a change.
#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/audit_trail.h"
#include "common/files.h"
#include "common/trail_internal.h"

namespace vztools {
namespace {

constexpr char kEpochWord[] = "epoch ";
constexpr char kReservedWord[] = " reserved ";
constexpr size_t kEpochDigits = 16;
constexpr size_t kReservedDigits = 20;
// Comes to 6 + 16 + 10 + 20 + 1 = 53 bytes: each sizeof drops its terminating NUL, and the last 1
// is the newline.
constexpr size_t kSeqLineLen =
    sizeof kEpochWord - 1 + kEpochDigits + sizeof kReservedWord - 1 + kReservedDigits + 1;

// Takes exactly n lowercase digits, four bits each, so the 16 of an epoch just fill the 64 bits.
// On a bad digit *out is left as it was.
bool parse_hex(const char *p, size_t n, uint64_t *out) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = p[i];
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return false;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

bool parse_decimal(const char *p, size_t n, uint64_t *out) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(p[i] - '0');
  }
  *out = v;
  return true;
}

// Reads at fixed offsets with no length check, so line must hold kSeqLineLen bytes. On failure out
// may already carry the epoch; setting exists is left to the caller.
bool parse_seq_line(const char *line, SeqFile *out) {
  const char *p = line;
  if (std::memcmp(p, kEpochWord, sizeof kEpochWord - 1) != 0) return false;
  p += sizeof kEpochWord - 1;
  if (!parse_hex(p, kEpochDigits, &out->epoch)) return false;
  p += kEpochDigits;
  if (std::memcmp(p, kReservedWord, sizeof kReservedWord - 1) != 0) return false;
  p += sizeof kReservedWord - 1;
  if (!parse_decimal(p, kReservedDigits, &out->reserved)) return false;
  return p[kReservedDigits] == '\n';
}

// "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".".
std::string dir_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A rename survives a power loss only once the directory holding the name is synced too.
bool sync_dir(const std::string &path) {
  const int fd = ::open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Zero-padded to the fixed width the parsers demand: 255 becomes 00000000000000ff.
std::string epoch_text(uint64_t epoch) {
  char text[kEpochDigits + 1];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(epoch));
  return text;
}

uint64_t line_epoch(const std::string &line) {
  static constexpr char kKey[] = "\"epoch\":\"";
  constexpr size_t kLookWithin = 128;  // the epoch follows "seq" and "time_ms"
  const size_t at = line.find(kKey);
  // A match further in is not among the leading fields, so it does not count as the line's epoch.
  if (at == std::string::npos || at > kLookWithin) return 0;
  const size_t from = at + sizeof kKey - 1;
  uint64_t epoch = 0;
  // The closing quote must lie inside the line as well; testing the size first keeps the index in
  // range.
  if (from + kEpochDigits >= line.size() || line[from + kEpochDigits] != '"') return 0;
  return parse_hex(line.data() + from, kEpochDigits, &epoch) ? epoch : 0;
}

bool read_seq_file(const std::string &path, SeqFile *out, std::string *error) {
  *out = SeqFile{};
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the S_ISREG test then rejects.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return true;
  struct stat st {};
  char line[kSeqLineLen + 1] = {};
  const bool readable = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                        pread(fd, line, kSeqLineLen, 0) == static_cast<ssize_t>(kSeqLineLen);
  // Saved before close can change errno. 0 means the file opened but failed a later check, which
  // selects the other message below.
  const int err = fd < 0 ? errno : 0;
  if (fd >= 0) ::close(fd);
  if (readable && parse_seq_line(line, out)) {
    out->exists = true;
    return true;
  }
  *error = "cannot read the audit trail's sequence reservation " + path + ": " +
           (err != 0 ? log_open_error(err) : "it is not one line \"epoch HEX reserved N\"") +
           " (move it aside to start a new trail)";
  return false;
}

bool write_seq_file(const std::string &path, uint64_t epoch, uint64_t reserved,
                    std::string *error) {
  char line[kSeqLineLen + 1];
  std::snprintf(line, sizeof line, "%s%s%s%020llu\n", kEpochWord, epoch_text(epoch).c_str(),
                kReservedWord, static_cast<unsigned long long>(reserved));
  const std::string tmp = path + ".tmp";
  // A temporary file left by an interrupted run would make the O_EXCL open fail.
  unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  // The data is synced before the rename, so path never comes to name a line that is not yet on
  // disk.
  bool ok = fd >= 0 && write_all(fd, std::string_view(line, kSeqLineLen)) && fsync(fd) == 0;
  int err = ok ? 0 : errno;
  if (fd >= 0) ::close(fd);
  // When only the directory sync fails, the new line is already in place under path, yet the
  // caller must still treat the reservation as not held.
  if (ok && (rename(tmp.c_str(), path.c_str()) != 0 || !sync_dir(path))) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    *error = "cannot reserve sequence numbers in " + path + ": " + strerror(err);
    unlink(tmp.c_str());
  }
  return ok;
}

bool new_epoch(uint64_t *epoch) {
  uint64_t v = 0;
  // Zero is drawn again because line_epoch returns 0 for a line without an epoch.
  while (v == 0) {
    const ssize_t n = getrandom(&v, sizeof v, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof v)) return false;
  }
  *epoch = v;
  return true;
}

}  // namespace vztools
