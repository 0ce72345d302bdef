// trail_lines.cc: the trail's files that cannot be read (audit_trail.h).
//
// A trail file a reader cannot open is an error to report, not an empty
// history: a reader that skipped it would show a history with holes as if
// it were whole.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "common/audit_trail.h"
#include "common/change_stream.h"

namespace vztools {

namespace {

// Why the trail file at path cannot be read; "" when it can or is absent.
std::string file_problem(const std::string &path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? std::string() : path + ": " + strerror(errno);
  }
  if (S_ISLNK(st.st_mode)) return path + ": a symbolic link (a trail is never read through one)";
  if (!S_ISREG(st.st_mode)) return path + ": not a regular file";
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return path + ": " + strerror(errno);
  ::close(fd);
  return std::string();
}

}  // namespace

std::string trail_read_problem(const TrailOptions &o) {
  for (unsigned k = o.keep; k >= 1; --k) {
    const std::string problem = file_problem(o.path + "." + std::to_string(k));
    if (!problem.empty()) return problem;
  }
  return file_problem(o.path);
}

}  // namespace vztools
