// trail_lines.cc: the trail's lines that are not change records, and the
// trail's files that cannot be read (audit_trail.h).
//
// A loss notice stands in the trail where records are missing, so every
// reader (vzcfg audit, the stream's history) can say which numbers have no
// record instead of showing a silent gap; and a trail file a reader cannot
// open is an error to report, not an empty history.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "common/audit_trail.h"
#include "common/change_stream.h"

namespace vztools {

bool line_lost(const std::string &line, uint64_t *first, uint64_t *last, std::string *reason) {
  static constexpr char kHead[] = "{\"seq_lost\":{";
  if (line.size() > kMaxRecordBytes || line.compare(0, sizeof kHead - 1, kHead) != 0) return false;
  const nlohmann::json doc = nlohmann::json::parse(line, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  const nlohmann::json &lost = doc["seq_lost"];
  if (!lost.is_object() || !lost.contains("first") || !lost["first"].is_number_unsigned() ||
      !lost.contains("last") || !lost["last"].is_number_unsigned()) {
    return false;
  }
  const uint64_t a = lost["first"].get<uint64_t>(), b = lost["last"].get<uint64_t>();
  if (a == 0 || b < a) return false;
  *first = a;
  *last = b;
  const auto r = lost.find("reason");
  if (reason != nullptr) {
    *reason = r != lost.end() && r->is_string() ? r->get<std::string>() : std::string();
  }
  return true;
}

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
