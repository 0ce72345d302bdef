// writer_lock.cc: the advisory writer locks of a database file, by its name
// and by the file itself (writer_lock.h).
#include "common/writer_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "vzplat/settings.h"

namespace vztools {
namespace {

constexpr const char *kSuffix = "-writer";
constexpr useconds_t kPollUs = 50 * 1000;  // while another writer finishes

LockHolder read_holder(int fd) {
  char buf[4200];
  const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  LockHolder h;
  if (n <= 0) return h;
  buf[n] = '\0';
  std::istringstream in{std::string(buf)};
  long pid = 0;
  in >> h.program >> pid;
  h.pid = static_cast<pid_t>(pid);
  std::getline(in >> std::ws, h.socket);
  return h;
}

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when path names the file open as fd.
bool names(const std::string &path, int fd) {
  struct stat now, held;
  return lstat(path.c_str(), &now) == 0 && fstat(fd, &held) == 0 && same_file(now, held);
}

// The program and pid holding a flock on the file st describes, from
// /proc/locks ("1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF",
// device numbers in hex); an empty program when it cannot be found.
LockHolder file_lock_holder(const struct stat &st) {
  LockHolder h;
  h.other_name = true;
  char want[64];
  std::snprintf(want, sizeof want, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  FILE *locks = std::fopen("/proc/locks", "re");
  if (locks == nullptr) return h;
  char line[256];
  while (std::fgets(line, sizeof line, locks) != nullptr) {
    char type[16], id[64];
    long pid = 0;
    // A waiter's line has "->" after the number and is skipped by the type.
    if (std::sscanf(line, "%*s %15s %*s %*s %ld %63s", type, &pid, id) != 3) continue;
    if (std::strcmp(type, "FLOCK") != 0 || std::strcmp(id, want) != 0) continue;
    h.pid = static_cast<pid_t>(pid);
    char comm_path[64], comm[32] = "";
    std::snprintf(comm_path, sizeof comm_path, "/proc/%ld/comm", pid);
    if (FILE *c = std::fopen(comm_path, "re")) {
      if (std::fgets(comm, sizeof comm, c) != nullptr) comm[std::strcspn(comm, "\n")] = '\0';
      std::fclose(c);
    }
    h.program = comm;
    break;
  }
  std::fclose(locks);
  return h;
}

// Opens and locks the database file at path, never through a symlink.
// kTaken with *fd (-1 when there is no file yet), kBusy with *holder, or
// kError with *error.
WriterLock::Result lock_file(const std::string &path, int *fd, LockHolder *holder,
                             std::string *error) {
  using Result = WriterLock::Result;
  *fd = -1;
  const int f = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (f < 0 && errno == ENOENT) return Result::kTaken;  // created by its first open
  if (f < 0) {
    *error = errno == ELOOP ? "refusing " + path +
                                  ": it is a symbolic link; a database is opened only by its "
                                  "own name"
                            : "cannot open " + path + ": " + std::strerror(errno);
    return Result::kError;
  }
  struct stat st;
  Result r = Result::kTaken;
  if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "refusing " + path + ": it is not a regular file";
    r = Result::kError;
  } else if (st.st_nlink > 1) {
    *error = "refusing " + path + ": its file has " + std::to_string(st.st_nlink) +
             " hard links; a database is opened only by its one name";
    r = Result::kError;
  } else if (flock(f, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      *holder = file_lock_holder(st);
      r = Result::kBusy;
      if (holder->pid == getpid()) {
        *error = path + " is a database this process already holds under another name";
        r = Result::kError;
      }
    } else {
      *error = "cannot lock " + path + ": " + std::strerror(err);
      r = Result::kError;
    }
  }
  if (r != Result::kTaken) {
    close(f);
    return r;
  }
  *fd = f;
  return r;
}

}  // namespace

std::string db_file_path(const std::string &uri) {
  if (!uri.empty() && uri[0] == '/') return uri;
  return std::string(plat_data_dir()) + "/" + uri;
}

WriterLock::Result WriterLock::take_name(LockHolder *holder, std::string *error) {
  const std::string path = path_ + kSuffix;
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) return Result::kNoDirectory;
  if (fd < 0) {
    *error = "cannot open the writer lock " + path + ": " + std::strerror(errno);
    return Result::kError;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) *holder = read_holder(fd);
    close(fd);
    if (err == EWOULDBLOCK) return Result::kBusy;
    *error = "cannot lock " + path + ": " + std::strerror(err);
    return Result::kError;
  }
  const std::string line = identity_ + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, line.data(), line.size(), 0) < 0) {
    // The lock holds all the same; only its holder's name is missing.
  }
  name_fd_ = fd;
  return Result::kTaken;
}

WriterLock::Result WriterLock::try_take(const std::string &db_path, const std::string &identity,
                                        LockHolder *holder, std::string *error) {
  release();
  path_ = db_path;
  identity_ = identity;
  const Result r = take_name(holder, error);
  if (r != Result::kTaken) return r;
  const Result f = lock_file(path_, &file_fd_, holder, error);
  if (f != Result::kTaken) release();
  return f;
}

WriterLock::Result WriterLock::take_or_wait(const std::string &db_path, const std::string &identity,
                                            const std::function<void(const LockHolder &)> &on_wait,
                                            LockHolder *holder, std::string *error) {
  for (bool told = false;; told = true) {
    const Result r = try_take(db_path, identity, holder, error);
    if (r != Result::kBusy || holder->program == "vzd") return r;
    if (!told) on_wait(*holder);
    usleep(kPollUs);
  }
}

std::string WriterLock::name_lock_path() const { return path_ + kSuffix; }

bool WriterLock::names_held_file() const {
  if (name_fd_ < 0 || !names(name_lock_path(), name_fd_)) return false;
  if (file_fd_ >= 0) return names(path_, file_fd_);
  struct stat st;
  return lstat(path_.c_str(), &st) != 0 && errno == ENOENT;
}

WriterLock::Result WriterLock::adopt_file(LockHolder *holder, std::string *error) {
  if (name_fd_ < 0 || file_fd_ >= 0) return Result::kTaken;
  return lock_file(path_, &file_fd_, holder, error);
}

WriterLock::Result WriterLock::retake(LockHolder *holder, std::string *error) {
  // The old file's lock goes first: a flock of a second open of the same
  // file would conflict with this process's own.
  if (file_fd_ >= 0) close(file_fd_);
  file_fd_ = -1;
  if (name_fd_ >= 0 && !names(path_ + kSuffix, name_fd_)) {
    close(name_fd_);
    name_fd_ = -1;
  }
  if (name_fd_ < 0) {
    if (const Result r = take_name(holder, error); r != Result::kTaken) return r;
  }
  return lock_file(path_, &file_fd_, holder, error);
}

void WriterLock::release() {
  // Closing releases the locks; the files stay for the next writer.
  if (file_fd_ >= 0) close(file_fd_);
  if (name_fd_ >= 0) close(name_fd_);
  file_fd_ = -1;
  name_fd_ = -1;
}

std::string daemon_identity(const std::string &socket) {
  return "vzd " + std::to_string(getpid()) + " " + socket;
}

std::string tool_identity() { return "vzcfg " + std::to_string(getpid()); }

}  // namespace vztools
