// pss2_file_identity.cc: a database has one name. How the storage service
// looks at a database path, opens the environment of the file it names,
// and tells whether a known environment is still what the path names.
//
// LMDB names the lock file (and so the readers' table and the writers'
// mutex) by the path, so a database reached through a second name would
// escape both. Every open therefore looks at the path itself (lstat, never
// through a symlink) and refuses a symlink and a file with more than one
// hard link (PSS2_ERR_LINKED); the lock file too must be a plain file of
// one name. A new file is created with O_CREAT|O_EXCL|O_NOFOLLOW before
// LMDB opens it, so a dangling symlink is never followed to create its
// target, and the file LMDB then holds must be the one of that open (same
// device and inode), else the name was swapped between the two opens. An
// open that LMDB refuses leaves neither a lock file nor a data file of its
// own. The descriptors of an environment close on exec. The statuses of system and
// LMDB errors are mapped here too.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "pss2_internal.h"
#include "vzplat/pss2.h"

namespace vzplat {
namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kInitialMapSize = 4 * kMiB;
constexpr unsigned kMaxReaders = 254;

void set_cloexec(int fd) {
  const int fl = fcntl(fd, F_GETFD);
  if (fl >= 0 && (fl & FD_CLOEXEC) == 0) fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
}

// LMDB gives no access to its lock file descriptor: find it (and the data
// descriptor) among the process's descriptors by the file they name.
void set_cloexec_on_files(const std::string &given_path) {
  char resolved[PATH_MAX];
  if (realpath(given_path.c_str(), resolved) == nullptr) return;
  const std::string path = resolved;
  const std::string lock_path = path + kLockSuffix;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return;
  const int self = dirfd(d);
  while (dirent *e = readdir(d)) {
    char *end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == self) continue;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%ld", fd);
    char target[4096];
    const ssize_t len = readlink(link, target, sizeof target - 1);
    if (len <= 0) continue;
    target[len] = '\0';
    if (path == target || lock_path == target) set_cloexec(static_cast<int>(fd));
  }
  closedir(d);
}

// Opens the main database of a freshly opened environment.
int open_main_dbi(Env &e) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    MDB_txn *txn = nullptr;
    int rc = begin_read_txn(e.env, &txn);
    if (rc == MDB_MAP_RESIZED) {
      mdb_env_set_mapsize(e.env, 0);
      continue;
    }
    if (rc != 0) return rc;
    rc = mdb_dbi_open(txn, nullptr, 0, &e.dbi);
    if (rc != 0) {
      mdb_txn_abort(txn);
      return rc;
    }
    return mdb_txn_commit(txn);
  }
  return MDB_MAP_RESIZED;
}

// A writer killed inside its commit can leave the lock file's transaction
// id behind the meta page it wrote: readers would then see the older
// snapshot while the next writer builds on the newer one (a check would
// plan a repair on the wrong snapshot). Taking the write lock once makes
// LMDB recover from the dead writer before this process reads. It writes
// nothing; a read-only file simply refuses it.
void settle_dead_writer(MDB_env *env) {
  MDB_txn *txn = nullptr;
  if (mdb_txn_begin(env, nullptr, 0, &txn) == 0) mdb_txn_abort(txn);
}

// A descriptor closed at the end of its scope.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd &) = delete;
  ScopedFd &operator=(const ScopedFd &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens the data file before LMDB does, never through a symlink, creating
// it (O_EXCL) when it is missing, so that LMDB, which opens by name and
// follows symlinks, finds a regular file of one name. *st describes it;
// *created says whether this call made it. Returns the descriptor, or -1
// with *status set.
int open_data_file(const std::string &path, struct stat *st, bool *created, uint32_t *status) {
  *created = false;
  constexpr int kExisting = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::open(path.c_str(), kExisting);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    *created = fd >= 0;
    // Another process created it meanwhile (or planted a symlink: ELOOP).
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), kExisting);
  }
  if (fd < 0) {
    *status = errno == ELOOP ? PSS2_ERR_LINKED : map_errno(errno);
    return -1;
  }
  if (fstat(fd, st) != 0) {
    *status = map_errno(errno);
  } else if (!S_ISREG(st->st_mode)) {
    *status = PSS2_ERR_CORRUPT;
  } else if (st->st_nlink > 1) {
    *status = PSS2_ERR_LINKED;
  } else {
    return fd;
  }
  ::close(fd);
  return -1;
}

}  // namespace

uint32_t map_errno(int e) {
  switch (e) {
    case ENOMEM:
      return PSS2_ERR_NOMEM;
    case EACCES:
    case EPERM:
    case EROFS:
    case ENOENT:
    case ENOTDIR:
      return PSS2_ERR_ACCESS;
    case ENAMETOOLONG:
      return PSS2_ERR_INVALID;
    default:
      return PSS2_ERR_IO;
  }
}

uint32_t map_rc(int rc) {
  switch (rc) {
    case MDB_SUCCESS:
      return PSS2_OK;
    case MDB_NOTFOUND:
      return PSS2_ERR_NOT_FOUND;
    case MDB_INVALID:
    case MDB_VERSION_MISMATCH:
    case MDB_CORRUPTED:
    case MDB_PAGE_NOTFOUND:
      return PSS2_ERR_CORRUPT;
    case MDB_MAP_FULL:
    case MDB_READERS_FULL:
    case MDB_TXN_FULL:
    case MDB_TLS_FULL:
    case MDB_DBS_FULL:
      return PSS2_ERR_NOMEM;
    case MDB_BAD_VALSIZE:
      return PSS2_ERR_INVALID;
    default:
      return rc > 0 ? map_errno(rc) : PSS2_ERR_IO;
  }
}

uint32_t look_at(const char *path, struct stat *st) {
  if (lstat(path, st) != 0) return errno == ENOENT ? PSS2_ERR_NO_DB : map_errno(errno);
  if (S_ISLNK(st->st_mode)) return PSS2_ERR_LINKED;
  if (!S_ISREG(st->st_mode)) return PSS2_ERR_CORRUPT;
  return st->st_nlink > 1 ? PSS2_ERR_LINKED : PSS2_OK;
}

// The lock file too must be a plain file of one name: a second name of it
// would join two databases' readers' tables.
uint32_t open_env(const std::string &path, std::shared_ptr<Env> *out) {
  const std::string lock_path = path + kLockSuffix;
  struct stat lock_st;
  const uint32_t lock_seen = look_at(lock_path.c_str(), &lock_st);
  if (lock_seen != PSS2_OK && lock_seen != PSS2_ERR_NO_DB) return lock_seen;
  const bool had_lock = lock_seen == PSS2_OK;
  struct stat mine;
  bool created = false;
  uint32_t status = PSS2_OK;
  const ScopedFd data(open_data_file(path, &mine, &created, &status));
  if (data.get() < 0) return status;
  auto e = std::make_shared<Env>();
  e->pid = self_pid();
  e->path = path;
  e->dev = mine.st_dev;
  e->ino = mine.st_ino;
  const auto undo = [&](uint32_t s) {
    // A failed open leaves neither a lock file nor a data file of its own.
    if (e->env != nullptr) mdb_env_close(e->env);
    e->env = nullptr;
    if (!had_lock) unlink(lock_path.c_str());
    struct stat now;
    if (created && look_at(path.c_str(), &now) == PSS2_OK && now.st_ino == mine.st_ino &&
        now.st_dev == mine.st_dev) {
      unlink(path.c_str());
    }
    return s;
  };
  int rc = mdb_env_create(&e->env);
  if (rc != 0) return undo(map_rc(rc));
  mdb_env_set_mapsize(e->env, kInitialMapSize);
  mdb_env_set_maxreaders(e->env, kMaxReaders);
  rc = mdb_env_open(e->env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600);
  if (rc != 0) return undo(map_rc(rc));
  int fd = -1;
  struct stat st;
  // The name was swapped between the two opens: LMDB holds another file.
  if (mdb_env_get_fd(e->env, &fd) != 0 || fstat(fd, &st) != 0) return undo(PSS2_ERR_IO);
  if (st.st_dev != mine.st_dev || st.st_ino != mine.st_ino) return undo(PSS2_ERR_LINKED);
  set_cloexec(fd);
  set_cloexec_on_files(path);
  int dead = 0;
  mdb_reader_check(e->env, &dead);
  settle_dead_writer(e->env);
  rc = open_main_dbi(*e);
  if (rc != 0) return map_rc(rc);
  *out = std::move(e);
  return PSS2_OK;
}

bool env_of(const Env &e, const struct stat &st) {
  return e.pid == self_pid() && st.st_dev == e.dev && st.st_ino == e.ino;
}

bool env_current(const Env &e, const char *path) {
  struct stat st;
  return look_at(path, &st) == PSS2_OK && env_of(e, st);
}

}  // namespace vzplat
