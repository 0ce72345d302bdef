// seq_state.cc: reading and atomically replacing the state file (see
// seq_state.h).
#include "seq_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/files.h"

namespace vzsnmp {

namespace {

constexpr char kEpochWord[] = " epoch ";
constexpr size_t kEpochDigits = 16;

// " epoch <16 hex digits>" at *end, which it moves past; false when the
// text there is anything else.
bool parse_epoch(const char **end, uint64_t *epoch) {
  const char *p = *end;
  if (std::strncmp(p, kEpochWord, sizeof kEpochWord - 1) != 0) return false;
  p += sizeof kEpochWord - 1;
  uint64_t v = 0;
  for (size_t i = 0; i < kEpochDigits; ++i, ++p) {
    const char c = *p;
    // Uppercase digits are refused, and so is the terminating NUL, so a text cut short ends the
    // loop at its end instead of running past it.
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return false;
    v = v << 4 | static_cast<uint64_t>(digit);
  }
  *epoch = v;
  *end = p;
  return true;
}

}  // namespace

StateRead read_last_seq(const std::string &path, uint64_t *seq, uint64_t *epoch) {
  // A symlink at the path fails the open and reads as kBad, not kNone. O_NONBLOCK keeps the open
  // from waiting for a writer if the path is a FIFO.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? StateRead::kNone : StateRead::kBad;
  // The read leaves the last byte zero, so the text is terminated for strtoull. The longest valid
  // form is 20 + 7 + 16 + 1 = 44 bytes and fits.
  char text[64] = {};
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  // strtoull by itself would skip leading blanks and accept a sign, turning "-1" into the largest
  // number.
  if (n <= 0 || text[0] < '0' || text[0] > '9') return StateRead::kBad;
  errno = 0;
  char *number_end = nullptr;
  const unsigned long long v = strtoull(text, &number_end, 10);
  if (errno != 0) return StateRead::kBad;
  const char *end = number_end;
  uint64_t e = 0;
  if (*end == ' ' && !parse_epoch(&end, &e)) return StateRead::kBad;
  if (*end != '\n' && *end != '\0') return StateRead::kBad;
  *seq = v;
  // Both results are stored only after the whole text has passed, so kNone and kBad leave the
  // caller's values as they were.
  if (epoch != nullptr) *epoch = e;
  return StateRead::kRead;
}

bool write_last_seq(const std::string &path, uint64_t seq, uint64_t epoch) {
  const std::string tmp = path + ".tmp";
  unlink(tmp.c_str());  // whatever is there, a symlink included, is not followed
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  char text[64];
  const int n =
      epoch == 0
          ? snprintf(text, sizeof text, "%llu\n", static_cast<unsigned long long>(seq))
          : snprintf(text, sizeof text, "%llu%s%016llx\n", static_cast<unsigned long long>(seq),
                     kEpochWord, static_cast<unsigned long long>(epoch));
  // The sync comes before the rename, so the file's name is not given to data that may not have
  // reached the disk.
  const bool ok =
      vztools::write_all(fd, std::string_view(text, static_cast<size_t>(n))) && fsync(fd) == 0;
  // close and unlink may change errno, so the first failure's value is kept for the caller.
  const int err = errno;
  close(fd);
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    const int why = ok ? errno : err;
    unlink(tmp.c_str());
    errno = why;
    return false;
  }
  return true;
}

}  // namespace vzsnmp
