// seq_state.cc: reading and atomically replacing the state file (see
// seq_state.h).
#include "seq_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/files.h"

namespace vzsnmp {

// Stores one decimal number in a file using plain POSIX calls. Reading tells a missing file from
// an unusable one and sets *seq only on success; writing fills a new temporary file and renames it
// into place, removing it on failure.
StateRead read_last_seq(const std::string &path, uint64_t *seq) {
  // O_NONBLOCK keeps the open from hanging on a FIFO; a symlink fails and gives kBad.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? StateRead::kNone : StateRead::kBad;
  char text[32] = {};
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  // strtoull would accept leading spaces and a minus sign, so the first character must be a digit.
  if (n <= 0 || text[0] < '0' || text[0] > '9') return StateRead::kBad;
  errno = 0;
  char *end = nullptr;
  const unsigned long long v = strtoull(text, &end, 10);
  if (errno != 0 || (*end != '\n' && *end != '\0')) return StateRead::kBad;
  *seq = v;
  return StateRead::kRead;
}

bool write_last_seq(const std::string &path, uint64_t seq) {
  const std::string tmp = path + ".tmp";
  unlink(tmp.c_str());  // whatever is there, a symlink included, is not followed
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  char text[32];
  const int n = snprintf(text, sizeof text, "%llu\n", static_cast<unsigned long long>(seq));
  const bool ok =
      vztools::write_all(fd, std::string_view(text, static_cast<size_t>(n))) && fsync(fd) == 0;
  // Saved because close and unlink can overwrite errno.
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
