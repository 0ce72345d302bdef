// files.cc: whole writes and log files (files.h).
#include "common/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace vztools {

bool write_all(int fd, std::string_view text, size_t *written) {
  size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    // An interrupted write moved nothing, so done stands and the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure too, or the loop could spin without progress.
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written != nullptr) *written = done;
  return ok;
}

namespace {

// Opens path with flags and the checks of open_log_file; blocking after.
int open_checked(const char *path, int flags, int blocking_flags, uint64_t *size) {
  const int fd = open(path, flags | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640);
  if (fd < 0) return -1;
  struct stat st {};
  // The checks look at the open descriptor, not the path, so they hold for the very file that will
  // be written.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) {
    // If fstat failed, st is still zeroed, S_ISREG is false and the error is EINVAL.
    const int err = S_ISREG(st.st_mode) && st.st_nlink > 1 ? EMLINK : EINVAL;
    close(fd);
    // Set after close, which may change errno itself.
    errno = err;
    return -1;
  }
  // F_SETFL replaces the status flags as a whole: this drops O_NONBLOCK, and a log must pass
  // O_APPEND again to keep appending.
  fcntl(fd, F_SETFL, blocking_flags);  // writes block again
  *size = static_cast<uint64_t>(st.st_size);
  return fd;
}

}  // namespace

int open_log_file(const char *path, uint64_t *size) {
  return open_checked(path, O_WRONLY | O_APPEND, O_APPEND, size);
}

int open_private_file(const char *path, uint64_t *size) {
  return open_checked(path, O_RDWR, 0, size);
}

const char *log_open_error(int err) {
  switch (err) {
    case ELOOP:
      return "it is a symbolic link";
    case EMLINK:
      return "it has more than one hard link";
    case EINVAL:
      return "it is not a regular file";
    default:
      return strerror(err);
  }
}

}  // namespace vztools
