// writer_lock.cc: the advisory writer lock beside a database file
// (writer_lock.h).
#include "common/writer_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

std::string db_file_path(const std::string &uri) {
  if (!uri.empty() && uri[0] == '/') return uri;
  return std::string(plat_data_dir()) + "/" + uri;
}

WriterLock::Result WriterLock::try_take(const std::string &db_path, const std::string &identity,
                                        LockHolder *holder, std::string *error) {
  release();
  const std::string path = db_path + kSuffix;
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
  const std::string line = identity + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, line.data(), line.size(), 0) < 0) {
    // The lock holds all the same; only its holder's name is missing.
  }
  fd_ = fd;
  return Result::kTaken;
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

void WriterLock::release() {
  if (fd_ < 0) return;
  close(fd_);  // releases the lock; the file stays for the next writer
  fd_ = -1;
}

std::string daemon_identity(const std::string &socket) {
  return "vzd " + std::to_string(getpid()) + " " + socket;
}

std::string tool_identity() { return "vzcfg " + std::to_string(getpid()); }

}  // namespace vztools
