// dir_watch.h: the kernel's word (inotify) that a file of a few chosen
// names was created, removed, renamed or changed its links in its
// directory, so that the daemon need not look at its database paths
// before every request.
//
// The watch is told a path's directory and its file's name; drain()
// reads what the kernel queued and says whether any event touched a name
// it was told, the directory itself (moved or removed: its watch is then
// gone and must be added again) or was lost (queue overflow). Without
// inotify (no kernel support, no watch left) ok() is false and the owner
// looks every time. Not thread safe.
#ifndef VZD_DIR_WATCH_H_
#define VZD_DIR_WATCH_H_

#include <string>
#include <vector>

namespace vzd {

class DirWatch {
 public:
  DirWatch();
  ~DirWatch();
  DirWatch(const DirWatch &) = delete;
  DirWatch &operator=(const DirWatch &) = delete;

  // Watches the directory of path for events on path's file name. False
  // when the watch cannot be placed (ok() is then false until reset()).
  bool add(const std::string &path);
  // Forgets every watch (a new set of paths follows).
  void reset();
  // Whether paths were added and every one is watched.
  bool ok() const { return fd_ >= 0 && !lost_ && !dirs_.empty(); }
  // The descriptor to wait on; -1 without inotify.
  int fd() const { return fd_; }
  // Reads the queued events without blocking; true when one concerns a
  // watched name or a directory, or events were lost.
  bool drain();

 private:
  struct Dir {
    int wd;
    std::string path;
    std::vector<std::string> names;
  };
  Dir *dir_of(int wd);
  bool touches(const Dir &d, const char *name) const;

  int fd_ = -1;
  bool lost_ = false;  // a watch could not be placed or went away
  std::vector<Dir> dirs_;
};

}  // namespace vzd

#endif  // VZD_DIR_WATCH_H_
