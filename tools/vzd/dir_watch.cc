// dir_watch.cc: inotify on the directories of the daemon's database paths
// (dir_watch.h).
#include "dir_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace vzd {
namespace {

// What can make a path name another file, or none: a file created,
// removed or renamed in or out, a link added or dropped (its attributes);
// and the directory itself moved or removed.
constexpr uint32_t kDirEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kDirGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;

std::string dir_name(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_name(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

DirWatch::DirWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

DirWatch::~DirWatch() {
  if (fd_ >= 0) close(fd_);
}

bool DirWatch::add(const std::string &path) {
  if (fd_ < 0) return false;
  const std::string dir = dir_name(path);
  const int wd = inotify_add_watch(fd_, dir.c_str(), kDirEvents);
  if (wd < 0) {
    lost_ = true;
    return false;
  }
  Dir *d = dir_of(wd);
  if (d == nullptr) {
    dirs_.push_back({wd, dir, {}});
    d = &dirs_.back();
  }
  d->names.push_back(base_name(path));
  return true;
}

void DirWatch::reset() {
  for (const Dir &d : dirs_) inotify_rm_watch(fd_, d.wd);
  dirs_.clear();
  lost_ = false;
}

DirWatch::Dir *DirWatch::dir_of(int wd) {
  for (Dir &d : dirs_) {
    if (d.wd == wd) return &d;
  }
  return nullptr;
}

bool DirWatch::touches(const Dir &d, const char *name) const {
  return std::find(d.names.begin(), d.names.end(), name) != d.names.end();
}

bool DirWatch::drain() {
  if (fd_ < 0) return true;
  bool changed = false;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto *ev = reinterpret_cast<const inotify_event *>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        changed = true;
        continue;
      }
      const Dir *d = dir_of(ev->wd);
      if (d == nullptr) continue;  // a watch already removed
      if (ev->mask & kDirGone) {
        changed = true;
        lost_ = true;  // the watch no longer shows the path's directory
      } else if (ev->len > 0 && touches(*d, ev->name)) {
        changed = true;
      }
    }
  }
  return changed;
}

}  // namespace vzd
