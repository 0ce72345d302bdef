// writer_lock.h: one writer at a time on a database file.
//
// Beside each database file "<file>" lies its writer lock "<file>-writer",
// an advisory lock (flock) that is not the storage engine's own lock file.
// The daemon holds it on its databases for its whole life; the operator
// tool takes it for a command that writes a database file directly. The
// holder writes who it is into the file ("vzd <pid> <socket>" or
// "vzcfg <pid>"), so that a refused writer can name it.
#ifndef VZ_TOOLS_COMMON_WRITER_LOCK_H_
#define VZ_TOOLS_COMMON_WRITER_LOCK_H_

#include <sys/types.h>

#include <functional>
#include <string>

namespace vztools {

// The file a storage-service URI names: an absolute URI is the path, a
// relative one lies in the platform data directory.
std::string db_file_path(const std::string &uri);

struct LockHolder {
  std::string program;  // "vzd", "vzcfg", or "" when unknown
  pid_t pid = 0;
  std::string socket;  // the daemon's socket
};

class WriterLock {
 public:
  WriterLock() = default;
  ~WriterLock() { release(); }
  WriterLock(const WriterLock &) = delete;
  WriterLock &operator=(const WriterLock &) = delete;

  enum class Result { kTaken, kBusy, kNoDirectory, kError };
  // Tries once to take the lock of the database file db_path, recording
  // identity ("vzd <pid> <socket>" or "vzcfg <pid>"). kBusy fills *holder;
  // kError sets *error. kNoDirectory: the file's directory does not exist,
  // so there is no database to guard (the storage service reports it).
  Result try_take(const std::string &db_path, const std::string &identity, LockHolder *holder,
                  std::string *error);
  // Takes the lock, waiting (on_wait is told once) while the operator's
  // tool holds it. Returns as try_take does; kBusy only when a daemon holds
  // it, which is never waited for.
  Result take_or_wait(const std::string &db_path, const std::string &identity,
                      const std::function<void(const LockHolder &)> &on_wait, LockHolder *holder,
                      std::string *error);
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// "vzd <pid> <socket>" for this process.
std::string daemon_identity(const std::string &socket);
std::string tool_identity();

}  // namespace vztools

#endif  // VZ_TOOLS_COMMON_WRITER_LOCK_H_
