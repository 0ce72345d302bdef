// writer_lock.h: one writer at a time on a database file, whatever name
// reaches it.
//
// A writer holds two advisory locks (flock), neither of them the storage
// engine's own:
// - the name's: "<file>-writer" beside the database, since the engine
//   names its lock file (readers' table, writers' mutex) by the path, so
//   no two writers may use one name at once;
// - the file's: the database file itself, known by device and inode, so
//   that a second name of it (a symlink, a hard link, the file moved aside)
//   never admits a second writer. LMDB takes no lock on its data file, only
//   fcntl locks on its lock file, so the two never meet; a flock belongs to
//   the open file, so closing another descriptor of the file releases
//   nothing. A file that does not exist yet gets its lock once its holder
//   created it (adopt_file).
// The daemon holds both for its whole life; the operator tool takes them
// for a command that writes a database file directly. The holder writes who
// it is into "<file>-writer" ("vzd <pid> <socket>" or "vzcfg <pid>"), so
// that a refused writer can name it; the holder of a file's lock taken
// under another name is found in /proc/locks.
//
// As the storage service does, a writer refuses a symlink at the path and
// a database file with more than one hard link.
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
  std::string socket;       // the daemon's socket (known for the name's lock only)
  bool other_name = false;  // it holds the file under another name
};

class WriterLock {
 public:
  WriterLock() = default;
  ~WriterLock() { release(); }
  WriterLock(const WriterLock &) = delete;
  WriterLock &operator=(const WriterLock &) = delete;

  enum class Result { kTaken, kBusy, kNoDirectory, kError };
  // Tries once to take both locks of the database file db_path, recording
  // identity ("vzd <pid> <socket>" or "vzcfg <pid>"). kBusy fills *holder;
  // kError sets *error (a symlink or a file of several hard links at
  // db_path included). kNoDirectory: the file's directory does not exist,
  // so there is no database to guard (the storage service reports it).
  Result try_take(const std::string &db_path, const std::string &identity, LockHolder *holder,
                  std::string *error);
  // Takes the locks, waiting (on_wait is told once) while the operator's
  // tool holds one. Returns as try_take does; kBusy only when a daemon holds
  // one, which is never waited for.
  Result take_or_wait(const std::string &db_path, const std::string &identity,
                      const std::function<void(const LockHolder &)> &on_wait, LockHolder *holder,
                      std::string *error);
  void release();
  bool held() const { return name_fd_ >= 0; }
  const std::string &path() const { return path_; }
  // "<file>-writer", the file of the name's lock.
  std::string name_lock_path() const;
  // Whether the database file's own lock is held (false while there is
  // no file to lock).
  bool holds_file() const { return file_fd_ >= 0; }

  // True while the path still names the file whose lock is held (or, when
  // no file was there to lock, names nothing) and "<file>-writer" is still
  // the file locked: four system calls at most.
  bool names_held_file() const;
  // Takes the file's lock of a file this holder created since (kTaken at
  // once when it holds one, or when there is still no file).
  Result adopt_file(LockHolder *holder, std::string *error);
  // After the path changed: lets go of the old file's lock and takes the
  // locks of what the path names now (the name's lock is kept while its
  // file is the one held). Returns as try_take does.
  Result retake(LockHolder *holder, std::string *error);

 private:
  Result take_name(LockHolder *holder, std::string *error);
  int name_fd_ = -1;
  int file_fd_ = -1;  // -1: no file was there to lock
  std::string path_;
  std::string identity_;
};

// "vzd <pid> <socket>" for this process.
std::string daemon_identity(const std::string &socket);
std::string tool_identity();

}  // namespace vztools

#endif  // VZ_TOOLS_COMMON_WRITER_LOCK_H_
