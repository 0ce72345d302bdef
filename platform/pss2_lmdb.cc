// pss2_lmdb.cc: the persistent storage service of the stand-in platform,
// on LMDB.
//
// One database is one LMDB file (opened with MDB_NOSUBDIR, lock file
// "<file>-lock" beside it, both mode 0600). Each file's environment is
// opened once per process and kept in a registry keyed by the file's
// device and inode, so that opening and closing a handle costs a stat and
// a lookup. A handle reads one snapshot: its first read begins a read
// transaction that the handle keeps, with one cursor, until its next write
// or its close, so a cursor step is one MDB_NEXT that brings the value with
// the key. Keys and values handed out are copies in the handle, and the
// cursor's key is kept, so that a new snapshot (after a write, or after
// the map moved) goes on from the same key. Handles are meant to live for
// one operation: a kept snapshot holds a reader slot and the pages it
// sees. Stores and deletes are single durable write transactions. A
// thread keeps the last plain handle it closed for its next open, so that
// a GET allocates nothing. Strict mode (pss2_strict.h) hands out copies
// that the next call on the handle overwrites, keeps no handle for the
// next open and catches a call on a closed handle.
//
// The map grows on demand: MDB_MAP_FULL doubles it (up to a cap that fits
// a 32-bit address space) and retries; MDB_MAP_RESIZED (another process
// grew it) adopts the new size and retries. Resizing takes the
// environment's lock exclusively, every call that runs a transaction
// takes it shared; resizing marks the snapshots handles keep between their
// calls stale, and each handle drops its stale one unread at its next call
// and starts afresh from its cursor's key.
//
// After fork the child never touches an environment its parent opened: it
// opens its own, and abandons the parent's without closing them.
//
// One file, one name: LMDB names the lock file (and so the readers' table
// and the writers' mutex) by the path, so a database reached through a
// second name would escape both. Every open therefore looks at the path
// itself (lstat, never through a symlink) and refuses a symlink and a
// file with more than one hard link (PSS2_ERR_LINKED), and a new file is
// created with O_NOFOLLOW before LMDB opens it, so a dangling symlink is
// never followed to create its target.
//
// Nothing outlives its use: the look at the path every open makes (one
// lstat) is also what notices a file moved aside, removed or replaced:
// when the path no longer names the file of the environment it named, the
// registry forgets that environment, and every other one whose path no
// longer names its file, and each closes when its last handle does; the
// next open opens what the path names now. So a close costs no system
// call, and the registry keeps at most one environment of a gone file per
// path, until the next open of that path or of a file not yet open. The
// creating open hands back one handle per file, kept by the service.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <lmdb.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform_internal.h"
#include "pss2_strict.h"
#include "vzplat/faults.h"
#include "vzplat/pss2.h"
#include "vzplat/pss2_copy.h"

namespace vzplat {
namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kInitialMapSize = 4 * kMiB;
// A 32-bit process shares 4 GiB of address space with everything else.
constexpr size_t kMaxMapSize = sizeof(void *) == 4 ? 512 * kMiB : 64 * 1024 * kMiB;
constexpr unsigned kMaxReaders = 254;
constexpr int kMaxAttempts = 64;
constexpr const char *kLockSuffix = "-lock";
constexpr size_t kIdleReadTxns = 8;  // reset read transactions kept per environment

// The process id, kept current across fork by the child handler below, so
// that checking which process owns an environment costs no system call.
pid_t g_pid = getpid();
pid_t self_pid() { return g_pid; }

// Objects alive in this process, for plat_storage_live: leaks of handles or
// environments are invisible to a leak checker, since the registry still
// references them.
std::atomic<unsigned> g_live_envs{0};
std::atomic<unsigned> g_live_handles{0};

class LiveCount {
 public:
  explicit LiveCount(std::atomic<unsigned> &n) : n_(n) { ++n_; }
  LiveCount(const LiveCount &) = delete;
  LiveCount &operator=(const LiveCount &) = delete;
  ~LiveCount() { --n_; }

 private:
  std::atomic<unsigned> &n_;
};

struct Env {
  LiveCount live{g_live_envs};
  MDB_env *env = nullptr;
  MDB_dbi dbi = 0;
  pid_t pid = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string path;          // the name it was opened by: its lock file is path + "-lock"
  std::shared_mutex map_mu;  // shared: a transaction; exclusive: changing the map size
  std::mutex idle_mu;
  std::vector<MDB_txn *> idle;  // reset read transactions, renewed by the next handle
  // Changes (under map_mu held exclusively) whenever the map moves: a read
  // snapshot a handle kept from before is then stale and never read again.
  uint64_t map_generation = 0;

  Env() = default;
  Env(const Env &) = delete;
  Env &operator=(const Env &) = delete;
  // An environment inherited across fork is abandoned, never closed.
  ~Env() {
    if (env == nullptr || pid != self_pid()) return;
    for (MDB_txn *t : idle) mdb_txn_abort(t);
    mdb_env_close(env);
  }

  MDB_txn *take_idle() {
    std::lock_guard<std::mutex> lock(idle_mu);
    if (idle.empty()) return nullptr;
    MDB_txn *t = idle.back();
    idle.pop_back();
    return t;
  }
  void give_back(MDB_txn *t) {
    {
      std::lock_guard<std::mutex> lock(idle_mu);
      if (idle.size() < kIdleReadTxns) {
        idle.push_back(t);
        return;
      }
    }
    mdb_txn_abort(t);
  }
};

using FileId = std::pair<dev_t, ino_t>;

// One environment per file (device and inode); the path map remembers
// which file a URI named last, so that a repeated open needs no lookup of
// the path. The handles of creating opens are kept here, one per path.
struct Registry {
  std::mutex mu;
  std::map<FileId, std::shared_ptr<Env>> envs;
  std::map<std::string, std::weak_ptr<Env>, std::less<>> by_path;
  std::map<std::string, pss2_db *, std::less<>> created;
};

Registry &registry() {
  static Registry *r = new Registry();  // never destroyed: handles may outlive static destruction
  return *r;
}

// Nobody holds the registry lock across fork, so the child can take it.
void lock_registry() { registry().mu.lock(); }
void unlock_registry() { registry().mu.unlock(); }
// The child's creating opens get handles of its own; the parent's stay
// with the parent.
void child_after_fork() {
  g_pid = getpid();
  registry().created.clear();
  unlock_registry();
}
const int g_atfork = pthread_atfork(lock_registry, unlock_registry, child_after_fork);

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

// --- URIs -------------------------------------------------------------------

// The database file a URI names. path is the URI itself when it is
// absolute (no copy on the way to a known environment), else joined.
struct Location {
  std::string joined;
  std::string_view path;

  std::string dir() const {
    const size_t slash = path.rfind('/');
    return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
  }
};

// The lock file "<name>-lock" sits beside the database, so the name must
// leave room for the suffix.
bool name_fits(std::string_view path) {
  const size_t name_len = path.size() - path.rfind('/') - 1;
  return name_len + std::strlen(kLockSuffix) <= NAME_MAX;
}

uint32_t resolve_uri(const char *uri, Location *out) {
  if (uri == nullptr) return PSS2_ERR_INVALID;
  const size_t n = strnlen(uri, PSS2_URI_MAX + 1);
  if (n == 0 || n > PSS2_URI_MAX) return PSS2_ERR_INVALID;
  if (uri[0] == '/') {
    if (uri[n - 1] == '/') return PSS2_ERR_INVALID;
    out->path = std::string_view(uri, n);
    return name_fits(out->path) ? PSS2_OK : PSS2_ERR_INVALID;
  }
  if (std::memchr(uri, '/', n) != nullptr) return PSS2_ERR_INVALID;
  if (std::strcmp(uri, ".") == 0 || std::strcmp(uri, "..") == 0) return PSS2_ERR_INVALID;
  // A relative data directory is taken from the current directory now, so
  // that a later chdir cannot make a known URI name another file.
  std::string dir = data_dir();
  if (dir.empty() || dir[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return map_errno(errno);
    dir = std::string(cwd) + "/" + dir;
  }
  out->joined = dir + "/" + std::string(uri, n);
  out->path = out->joined;
  return name_fits(out->path) ? PSS2_OK : PSS2_ERR_INVALID;
}

// --- Environments -----------------------------------------------------------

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

int begin_read_txn(MDB_env *env, MDB_txn **txn) {
  return mdb_txn_begin(env, nullptr, MDB_RDONLY, txn);
}

// Makes every read snapshot handles of e keep between their calls stale,
// before the map moves: a handle drops such a snapshot unread at its next
// call. REQUIRES: e.map_mu held exclusively.
void outdate_snapshots(Env &e) { ++e.map_generation; }

// Adopts a map size another process set (MDB_MAP_RESIZED).
void adopt_map_size(Env &e) {
  std::unique_lock<std::shared_mutex> lock(e.map_mu);
  outdate_snapshots(e);
  mdb_env_set_mapsize(e.env, 0);
}

size_t map_size(Env &e) {
  MDB_envinfo info;
  if (mdb_env_info(e.env, &info) != 0) return 0;
  return info.me_mapsize;
}

// Grows the map past seen (the size the failed transaction ran with).
// False when it cannot grow any further.
bool grow_map(Env &e, size_t seen) {
  std::unique_lock<std::shared_mutex> lock(e.map_mu);
  const size_t now = map_size(e);
  if (now != seen) return true;  // another handle grew it meanwhile
  if (now >= kMaxMapSize) return false;
  outdate_snapshots(e);
  const size_t next = now > kMaxMapSize / 2 ? kMaxMapSize : now * 2;
  if (mdb_env_set_mapsize(e.env, next) == 0) return true;
  mdb_env_set_mapsize(e.env, now);  // keep the environment mapped
  return false;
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

// Looks at what a database path names, never through a symlink: PSS2_OK
// with *st, PSS2_ERR_NO_DB when nothing is there, or the status that
// refuses it: PSS2_ERR_LINKED for a symlink or a file of several hard
// links, PSS2_ERR_CORRUPT for anything else that is not a regular file.
uint32_t look_at(const char *path, struct stat *st) {
  if (lstat(path, st) != 0) return errno == ENOENT ? PSS2_ERR_NO_DB : map_errno(errno);
  if (S_ISLNK(st->st_mode)) return PSS2_ERR_LINKED;
  if (!S_ISREG(st->st_mode)) return PSS2_ERR_CORRUPT;
  return st->st_nlink > 1 ? PSS2_ERR_LINKED : PSS2_OK;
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

// Opens the LMDB environment of path (a missing or empty file becomes a
// new database). The lock file too must be a plain file of one name: a
// second name of it would join two databases' readers' tables.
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

// True when e is this process's environment of the file st describes.
bool env_of(const Env &e, const struct stat &st) {
  return e.pid == self_pid() && st.st_dev == e.dev && st.st_ino == e.ino;
}

// True when path names e's file now, as the file's one name.
bool env_current(const Env &e, const char *path) {
  struct stat st;
  return look_at(path, &st) == PSS2_OK && env_of(e, st);
}

uint32_t check_dir(const std::string &dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return map_errno(errno);
  return S_ISDIR(st.st_mode) ? PSS2_OK : PSS2_ERR_ACCESS;
}

// Forgets every environment of this process whose path no longer names
// its file (moved aside, removed, replaced, or given a second name).
// REQUIRES: the registry lock.
void forget_gone_files(Registry &reg) {
  std::erase_if(reg.envs, [](const auto &entry) {
    const Env &e = *entry.second;
    return e.pid == self_pid() && !env_current(e, e.path.c_str());
  });
  std::erase_if(reg.by_path, [](const auto &entry) { return entry.second.expired(); });
}

uint32_t acquire_env(const Location &loc, uint32_t flags, std::shared_ptr<Env> *out) {
  Registry &reg = registry();
  std::lock_guard<std::mutex> lock(reg.mu);
  // loc.path ends where the string it views ends (the URI or the joined
  // path), so it is a C string.
  struct stat st;
  const uint32_t seen = look_at(loc.path.data(), &st);
  if (auto known = reg.by_path.find(loc.path); known != reg.by_path.end()) {
    std::shared_ptr<Env> e = known->second.lock();
    if (seen == PSS2_OK && e != nullptr && env_of(*e, st)) {
      *out = std::move(e);
      return PSS2_OK;
    }
    reg.by_path.erase(known);
    // The path names another file now, or none: the next environment is of
    // what it names.
    forget_gone_files(reg);
  }
  const std::string path(loc.path);
  if (seen == PSS2_ERR_NO_DB) {
    if (const uint32_t s = check_dir(loc.dir()); s != PSS2_OK) return s;
    if (flags == PSS2_OPEN_EXISTING) return PSS2_ERR_NO_DB;
  } else if (seen != PSS2_OK) {
    return seen;
  } else {
    // An empty file holds no database: only a creating open may make one of it.
    if (st.st_size == 0 && flags == PSS2_OPEN_EXISTING) return PSS2_ERR_CORRUPT;
    auto it = reg.envs.find(FileId(st.st_dev, st.st_ino));
    if (it != reg.envs.end()) {
      // Another spelling of the same name (a relative and an absolute URI,
      // a symlinked directory on the way) shares the lock file: the file
      // has one name, and the environment's own path still names it.
      const Env &e = *it->second;
      if (env_of(e, st) && (e.path == path || env_current(e, e.path.c_str()))) {
        reg.by_path[path] = it->second;
        *out = it->second;
        return PSS2_OK;
      }
      reg.envs.erase(it);  // stale or the parent's: abandoned by ~Env when unused
    }
  }
  forget_gone_files(reg);
  std::shared_ptr<Env> e;
  if (const uint32_t s = open_env(path, &e); s != PSS2_OK) return s;
  reg.envs[FileId(e->dev, e->ino)] = e;
  reg.by_path[path] = e;
  *out = std::move(e);
  return PSS2_OK;
}

uint32_t check_desc(const pss2_desc_t *d, uint32_t max_len) {
  if (d == nullptr) return PSS2_ERR_INVALID;
  if (d->len > max_len) return PSS2_ERR_INVALID;
  if (d->len > 0 && d->ptr == nullptr) return PSS2_ERR_INVALID;
  return PSS2_OK;
}

uint32_t check_key(const pss2_desc_t *key) {
  if (const uint32_t s = check_desc(key, PSS2_KEY_MAX); s != PSS2_OK) return s;
  return key->len == 0 ? PSS2_ERR_INVALID : PSS2_OK;
}

MDB_val to_val(const pss2_desc_t *d) { return MDB_val{d->len, d->ptr}; }

bool same_bytes(const MDB_val &a, const std::vector<unsigned char> &b) {
  return a.mv_size == b.size() && (b.empty() || std::memcmp(a.mv_data, b.data(), b.size()) == 0);
}

// True when a sorts before b, bytes compared unsigned.
bool sorts_before_key(const std::vector<unsigned char> &a, const MDB_val &b) {
  const auto *p = static_cast<const unsigned char *>(b.mv_data);
  return std::lexicographical_compare(a.begin(), a.end(), p, p + b.mv_size);
}

}  // namespace
}  // namespace vzplat

// One open handle of a database.
//
// The handle of a creating open is the service's own: every creating open
// of one path hands back the same handle, which the registry keeps, so a
// caller may leave it unreleased (the library does) at no cost. It binds to
// its environment when it is used and lets go of it when it is closed (or
// when its file was removed or replaced), so an unused one pins no
// environment, descriptor or map. Its calls take its lock, because several
// callers may hold it; they share its cursor.
struct pss2_db {
  vzplat::LiveCount live{vzplat::g_live_handles};
  std::shared_ptr<vzplat::Env> env;  // of a creating open: null until used
  std::string path;                  // of a creating open
  bool shared = false;               // a creating open's handle
  pid_t owner = 0;                   // the process a creating open's handle belongs to
  std::mutex mu;                     // taken by the calls on a shared handle
  MDB_txn *rtxn = nullptr;           // the read snapshot while reading, else reset
  bool reading = false;              // rtxn is live: the handle's read snapshot
  uint64_t generation = 0;           // the environment's map generation it began in
  MDB_cursor *rcur = nullptr;        // opened in rtxn, while reading
  bool placed = false;               // rcur rests on the key under the cursor
  MDB_val current{};                 // the value under rcur, when placed
  bool on_key = false;
  std::vector<unsigned char> cursor;  // the key under the cursor, when on_key
  unsigned char small_value[256];     // the last value returned, when it fits
  std::vector<unsigned char> value;   // the last value returned, when larger
  pss2_desc_t key_desc{};
  pss2_desc_t value_desc{};
  std::unique_ptr<vzplat::StrictBuffers> strict;  // strict mode: what it hands out
  bool closed = false;                            // strict mode: a closed plain handle
};

namespace vzplat {
namespace {

// A handle inherited across fork is no longer usable: its environment
// belongs to the parent.
bool usable(const pss2_db *db) { return db->env->pid == self_pid(); }

// Ends db's read snapshot, if it has one: before a write (so the handle
// reads its own writes), when the snapshot is stale, and when the handle
// lets go of its environment. Neither closing a cursor of a read
// transaction nor resetting the transaction reads the map, so a stale
// snapshot ends safely.
void end_snapshot(pss2_db *db) {
  if (!db->reading) return;
  if (db->rcur != nullptr) mdb_cursor_close(db->rcur);
  db->rcur = nullptr;
  db->placed = false;
  mdb_txn_reset(db->rtxn);
  db->reading = false;
}

// Starts db's read snapshot unless it has one. Returns an LMDB rc.
// REQUIRES: db->env->map_mu held shared.
int begin_snapshot(pss2_db *db);

// Ends db's snapshot and hands its transaction back to the environment.
void give_back_read(pss2_db *db) {
  if (db->rtxn == nullptr) return;
  end_snapshot(db);
  db->env->give_back(db->rtxn);
  db->rtxn = nullptr;
}

// Lets a creating open's handle go of its environment.
void unbind(pss2_db *db) {
  if (db->rtxn != nullptr) {
    if (usable(db)) give_back_read(db);  // an inherited one is abandoned
    db->rtxn = nullptr;
  }
  db->env.reset();
  db->on_key = false;
}

// Binds a creating open's handle to the current file of its path (in this
// process), then checks the handle may be used.
uint32_t attach(pss2_db *db) {
  if (db->shared && db->owner != self_pid()) return PSS2_ERR_IO;
  if (db->shared && db->env != nullptr && !env_current(*db->env, db->path.c_str())) unbind(db);
  if (db->env == nullptr) {
    Location loc;
    loc.joined = db->path;
    loc.path = loc.joined;
    if (const uint32_t s = acquire_env(loc, PSS2_OPEN_EXISTING, &db->env); s != PSS2_OK) return s;
  }
  return usable(db) ? PSS2_OK : PSS2_ERR_IO;
}

// The one handle of the creating opens of path.
pss2_db *created_handle(std::string_view path) {
  Registry &reg = registry();
  std::lock_guard<std::mutex> lock(reg.mu);
  if (auto it = reg.created.find(path); it != reg.created.end()) return it->second;
  auto handle = std::make_unique<pss2_db>();
  handle->path = std::string(path);
  handle->shared = true;
  handle->owner = self_pid();
  pss2_db *db = handle.get();
  reg.created.emplace(db->path, db);
  return handle.release();
}

// Releases a handle, with no system call: an environment the registry
// forgot (its file was found removed or replaced) closes with its last
// handle, and one it still keeps is checked by the next open.
void release(pss2_db *db) {
  if (db->env == nullptr) return;
  if (usable(db)) give_back_read(db);
  db->rtxn = nullptr;
  db->env.reset();
}

// Whether the storage service runs strict; read once.
bool strict_mode() {
  static const bool on = strict_storage();
  return on;
}

// Strict mode, at the start of every call on db: a call on a closed
// handle aborts naming fn, and what the last call handed out becomes the
// pattern. REQUIRES: a shared handle's lock.
void strict_call(pss2_db *db, const char *fn) {
  if (db == nullptr || !strict_mode()) return;
  if (db->closed) closed_handle_call(fn);
  if (db->strict != nullptr) db->strict->poison();
}

// What a call hands out of desc, which lies in the handle: desc itself, or
// in strict mode a copy that the next call overwrites.
pss2_desc_t *hand_out(pss2_db *db, pss2_desc_t *desc) {
  if (!strict_mode()) return desc;
  if (db->strict == nullptr) db->strict = std::make_unique<StrictBuffers>();
  return db->strict->hand_out(desc->ptr, desc->len);
}

// A plain handle this thread closed, kept for the thread's next open, so
// that a GET allocates nothing: neither the handle nor the buffer of a
// value larger than the handle holds inline. A kept handle counts as
// released and holds no environment. Address-sanitised builds keep none,
// so that a use of a handle after its close is still caught there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepSpareHandle = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kKeepSpareHandle = false;
#else
constexpr bool kKeepSpareHandle = true;
#endif
#else
constexpr bool kKeepSpareHandle = true;
#endif

class SpareHandle {
 public:
  SpareHandle() = default;
  SpareHandle(const SpareHandle &) = delete;
  SpareHandle &operator=(const SpareHandle &) = delete;
  ~SpareHandle() {
    if (db_ == nullptr) return;
    ++g_live_handles;  // its destruction counts it out again
    delete db_;
  }

  // The kept handle, counted live again, or null.
  pss2_db *take() {
    if (db_ == nullptr) return nullptr;
    ++g_live_handles;
    return std::exchange(db_, nullptr);
  }

  // Keeps db (released, not shared) unless a handle is kept already.
  bool keep(pss2_db *db) {
    if (!kKeepSpareHandle || db_ != nullptr) return false;
    db->rtxn = nullptr;  // an inherited handle's are abandoned
    db->reading = false;
    db->rcur = nullptr;
    db->placed = false;
    db->current = MDB_val{};
    db->on_key = false;
    db->cursor.clear();
    db->value.clear();
    db->key_desc = pss2_desc_t{};
    db->value_desc = pss2_desc_t{};
    db->generation = 0;
    --g_live_handles;
    db_ = db;
    return true;
  }

 private:
  pss2_db *db_ = nullptr;
};

thread_local SpareHandle t_spare;

// A new plain handle of env.
pss2_db *new_handle(std::shared_ptr<Env> env) {
  pss2_db *db = t_spare.take();
  if (db == nullptr) db = new pss2_db();
  db->env = std::move(env);
  return db;
}

// Frees a released plain handle, or keeps it for this thread's next open;
// in strict mode marks it closed and keeps it aside, counted out.
void free_handle(pss2_db *db) {
  if (strict_mode()) {
    db->closed = true;
    if (db->strict != nullptr) db->strict->retire();
    std::vector<unsigned char>().swap(db->cursor);
    std::vector<unsigned char>().swap(db->value);
    --g_live_handles;
    retire_closed_handle(db, [](pss2_db *old) {
      ++g_live_handles;  // its destruction counts it out again
      delete old;
    });
    return;
  }
  if (!t_spare.keep(db)) delete db;
}

// Holds a shared handle's lock for one call.
class HandleLock {
 public:
  explicit HandleLock(pss2_db *db) : db_(db != nullptr && db->shared ? db : nullptr) {
    if (db_ != nullptr) db_->mu.lock();
  }
  ~HandleLock() {
    if (db_ != nullptr) db_->mu.unlock();
  }
  HandleLock(const HandleLock &) = delete;
  HandleLock &operator=(const HandleLock &) = delete;

 private:
  pss2_db *db_;
};

int renew_read(pss2_db *db) {
  if (db->rtxn == nullptr) db->rtxn = db->env->take_idle();
  if (db->rtxn != nullptr) {
    const int rc = mdb_txn_renew(db->rtxn);
    if (rc == 0) return 0;
    mdb_txn_abort(db->rtxn);
    db->rtxn = nullptr;
  }
  const int rc = begin_read_txn(db->env->env, &db->rtxn);
  if (rc != 0) db->rtxn = nullptr;
  return rc;
}

int begin_snapshot(pss2_db *db) {
  const uint64_t generation = db->env->map_generation;
  if (db->reading && db->generation == generation) return 0;
  end_snapshot(db);
  const int rc = renew_read(db);
  if (rc != 0) return rc;
  db->reading = true;
  db->generation = generation;
  return 0;
}

// Runs body(txn) -> LMDB rc in db's read snapshot, which lasts from the
// handle's first read to its next write or its close.
template <typename Body>
uint32_t with_read(pss2_db *db, Body body) {
  if (const uint32_t s = attach(db); s != PSS2_OK) return s;
  Env &e = *db->env;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    int rc;
    {
      std::shared_lock<std::shared_mutex> lock(e.map_mu);
      rc = begin_snapshot(db);
      if (rc == 0) return map_rc(body(db->rtxn));
    }
    if (rc != MDB_MAP_RESIZED) return map_rc(rc);
    adopt_map_size(e);
  }
  return PSS2_ERR_IO;
}

// Runs body(txn) -> LMDB rc in a write transaction of db and commits it.
template <typename Body>
uint32_t with_write(pss2_db *db, Body body) {
  if (const uint32_t s = attach(db); s != PSS2_OK) return s;
  Env &e = *db->env;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    int rc;
    size_t seen;
    {
      end_snapshot(db);
      std::shared_lock<std::shared_mutex> lock(e.map_mu);
      seen = map_size(e);
      MDB_txn *txn = nullptr;
      rc = mdb_txn_begin(e.env, nullptr, 0, &txn);
      if (rc == 0) {
        rc = body(txn);
        if (rc == 0) {
          rc = mdb_txn_commit(txn);
        } else {
          mdb_txn_abort(txn);
        }
      }
    }
    if (rc == MDB_MAP_FULL) {
      if (!grow_map(e, seen)) return PSS2_ERR_NOMEM;
    } else if (rc == MDB_MAP_RESIZED) {
      adopt_map_size(e);
    } else {
      return map_rc(rc);
    }
  }
  return PSS2_ERR_IO;
}

void keep_value(pss2_db *db, const MDB_val &v) {
  const auto *p = static_cast<const unsigned char *>(v.mv_data);
  if (v.mv_size <= sizeof db->small_value) {
    if (v.mv_size > 0) std::memcpy(db->small_value, p, v.mv_size);
    db->value_desc.ptr = db->small_value;
  } else {
    db->value.assign(p, p + v.mv_size);
    db->value_desc.ptr = db->value.data();
  }
  db->value_desc.len = static_cast<uint32_t>(v.mv_size);
}

void keep_cursor(pss2_db *db, const MDB_val &k) {
  const auto *p = static_cast<const unsigned char *>(k.mv_data);
  db->cursor.assign(p, p + k.mv_size);
  db->on_key = true;
}

// Positions c on the first key at or after key. 0 or MDB_NOTFOUND.
int seek(MDB_cursor *c, const void *key, size_t len, MDB_val *k, MDB_val *v) {
  k->mv_size = len;
  k->mv_data = const_cast<void *>(key);
  return mdb_cursor_get(c, k, v, MDB_SET_RANGE);
}

// Runs step(cursor) -> rc in db's read snapshot, with the snapshot's cursor.
// The cursor is left where step leaves it: placed, with its value, when
// step returns 0.
template <typename Step>
uint32_t with_cursor(pss2_db *db, Step step) {
  return with_read(db, [&](MDB_txn *txn) {
    if (db->rcur == nullptr) {
      if (const int rc = mdb_cursor_open(txn, db->env->dbi, &db->rcur); rc != 0) {
        db->rcur = nullptr;
        return rc;
      }
    }
    MDB_val k;
    const int rc = step(db->rcur, &k, &db->current);
    db->placed = rc == 0;
    if (rc == 0) keep_cursor(db, k);
    return rc;
  });
}

uint32_t store(pss2_db *db, pss2_desc_t *key, pss2_desc_t *value) {
  if (const uint32_t s = check_key(key); s != PSS2_OK) return s;
  if (const uint32_t s = check_desc(value, UINT32_MAX); s != PSS2_OK) return s;
  return with_write(db, [&](MDB_txn *txn) {
    MDB_val k = to_val(key);
    MDB_val v = to_val(value);
    return mdb_put(txn, db->env->dbi, &k, &v, 0);
  });
}

uint32_t remove(pss2_db *db, pss2_desc_t *key) {
  if (const uint32_t s = check_key(key); s != PSS2_OK) return s;
  return with_write(db, [&](MDB_txn *txn) {
    MDB_val k = to_val(key);
    return mdb_del(txn, db->env->dbi, &k, nullptr);
  });
}

uint32_t fetch(pss2_db *db, const void *key, size_t len) {
  return with_read(db, [&](MDB_txn *txn) {
    MDB_val k{len, const_cast<void *>(key)};
    MDB_val v;
    const int rc = mdb_get(txn, db->env->dbi, &k, &v);
    if (rc == 0) keep_value(db, v);
    return rc;
  });
}

// The value of the key under the cursor: the one the snapshot's cursor
// found with it, or (in a new snapshot) a lookup of the key.
uint32_t value_under_cursor(pss2_db *db) {
  return with_read(db, [&](MDB_txn *txn) {
    if (db->placed) {
      keep_value(db, db->current);
      return 0;
    }
    MDB_val k{db->cursor.size(), db->cursor.data()};
    MDB_val v;
    const int rc = mdb_get(txn, db->env->dbi, &k, &v);
    if (rc == 0) keep_value(db, v);
    return rc;
  });
}

// Exact: 0; otherwise NOT_FOUND with the cursor on the following key or none.
uint32_t move_to_key(pss2_db *db, const pss2_desc_t *key) {
  bool exact = false;
  const uint32_t s = with_cursor(db, [&](MDB_cursor *c, MDB_val *k, MDB_val *v) {
    const int rc = seek(c, key->ptr, key->len, k, v);
    if (rc == 0) exact = k->mv_size == key->len && std::memcmp(k->mv_data, key->ptr, key->len) == 0;
    return rc;
  });
  if (s != PSS2_OK) db->on_key = false;
  return s == PSS2_OK && !exact ? PSS2_ERR_NOT_FOUND : s;
}

// Steps past the current key: one step of the snapshot's cursor when it
// rests there; otherwise (a new snapshot) a search for the key, which may
// have been deleted meanwhile.
uint32_t move_next(pss2_db *db) {
  if (!db->on_key) return PSS2_ERR_NOT_FOUND;
  const uint32_t s = with_cursor(db, [&](MDB_cursor *c, MDB_val *k, MDB_val *v) {
    int rc;
    if (db->placed) {
      rc = mdb_cursor_get(c, k, v, MDB_NEXT);
    } else {
      rc = seek(c, db->cursor.data(), db->cursor.size(), k, v);
      if (rc == 0 && same_bytes(*k, db->cursor)) rc = mdb_cursor_get(c, k, v, MDB_NEXT);
    }
    // A step that does not move forward can only come from pages whose keys
    // are out of order; going on from it could circle for ever.
    if (rc == 0 && !sorts_before_key(db->cursor, *k)) rc = MDB_CORRUPTED;
    return rc;
  });
  if (s != PSS2_OK) db->on_key = false;
  return s;
}

template <typename Fn>
uint32_t guarded(Fn fn) noexcept {
  try {
    return fn();
  } catch (const std::bad_alloc &) {
    return PSS2_ERR_NOMEM;
  } catch (...) {
    return PSS2_ERR_IO;
  }
}

uint32_t copy_store(const char *uri, const char *dest) {
  if (dest == nullptr) return PSS2_ERR_INVALID;
  Location loc;
  if (const uint32_t s = resolve_uri(uri, &loc); s != PSS2_OK) return s;
  std::shared_ptr<Env> env;
  if (const uint32_t s = acquire_env(loc, PSS2_OPEN_EXISTING, &env); s != PSS2_OK) return s;
  const int fd = ::open(dest, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? PSS2_ERR_ACCESS : map_errno(errno);
  int rc;
  {
    std::shared_lock<std::shared_mutex> lock(env->map_mu);
    rc = mdb_env_copyfd2(env->env, fd, MDB_CP_COMPACT);
  }
  if (rc == 0 && fsync(fd) != 0) rc = errno;
  if (::close(fd) != 0 && rc == 0) rc = errno;
  if (rc != 0) unlink(dest);
  return map_rc(rc);
}

}  // namespace

void drop_idle_environments() {
  Registry &reg = registry();
  std::lock_guard<std::mutex> lock(reg.mu);
  std::erase_if(reg.envs, [](const auto &entry) { return entry.second.use_count() == 1; });
  std::erase_if(reg.by_path, [](const auto &entry) { return entry.second.expired(); });
}

}  // namespace vzplat

using vzplat::fault_hit;
using vzplat::Fn;
using vzplat::guarded;

extern "C" {

pss2_hdl_t pss2_open(const char *uri, uint32_t flags, uint32_t /*mode*/, uint32_t /*reserved1*/,
                     uint32_t /*reserved2*/, uint32_t *status) {
  uint32_t ignored = 0;
  if (status == nullptr) status = &ignored;
  pss2_hdl_t db = nullptr;
  *status = guarded([&]() -> uint32_t {
    uint32_t st = 0;
    if (fault_hit(Fn::kOpen, &st)) return st;
    if (flags != PSS2_OPEN_EXISTING && flags != PSS2_OPEN_CREATE) return PSS2_ERR_INVALID;
    vzplat::Location loc;
    if (const uint32_t s = vzplat::resolve_uri(uri, &loc); s != PSS2_OK) return s;
    std::shared_ptr<vzplat::Env> env;
    if (const uint32_t s = vzplat::acquire_env(loc, flags, &env); s != PSS2_OK) return s;
    if (flags == PSS2_OPEN_CREATE) {
      db = vzplat::created_handle(loc.path);
      return PSS2_OK;
    }
    db = vzplat::new_handle(std::move(env));
    return PSS2_OK;
  });
  return db;
}

int32_t pss2_close(pss2_hdl_t db) {
  vzplat::HandleLock lock(db);
  vzplat::strict_call(db, "pss2_close");
  uint32_t st = 0;
  if (fault_hit(Fn::kClose, &st)) return static_cast<int32_t>(st);
  if (db == nullptr) return static_cast<int32_t>(PSS2_ERR_INVALID);
  if (db->shared) {
    if (db->owner == vzplat::self_pid()) vzplat::release(db);
    db->on_key = false;
    return 0;
  }
  vzplat::release(db);
  vzplat::free_handle(db);
  return 0;
}

uint32_t pss2_store(pss2_hdl_t db, pss2_desc_t *key, pss2_desc_t *value) {
  vzplat::HandleLock lock(db);
  vzplat::strict_call(db, "pss2_store");
  uint32_t st = 0;
  if (fault_hit(Fn::kStore, &st)) return st;
  if (db == nullptr) return PSS2_ERR_INVALID;
  const uint32_t status = guarded([&] { return vzplat::store(db, key, value); });
  if (status == PSS2_OK) vzplat::durable_write_done();
  return status;
}

pss2_desc_t *pss2_fetch(pss2_hdl_t db, pss2_desc_t *key, uint32_t *status) {
  uint32_t ignored = 0;
  if (status == nullptr) status = &ignored;
  vzplat::HandleLock lock(db);
  vzplat::strict_call(db, "pss2_fetch");
  if (fault_hit(Fn::kFetch, status)) return nullptr;
  pss2_desc_t *out = nullptr;
  *status = guarded([&]() -> uint32_t {
    if (db == nullptr) return PSS2_ERR_INVALID;
    if (const uint32_t s = vzplat::check_key(key); s != PSS2_OK) return s;
    const uint32_t s = vzplat::fetch(db, key->ptr, key->len);
    if (s == PSS2_OK) out = vzplat::hand_out(db, &db->value_desc);
    return s;
  });
  return out;
}

uint32_t pss2_delete(pss2_hdl_t db, pss2_desc_t *key, uint32_t /*flags*/) {
  vzplat::HandleLock lock(db);
  vzplat::strict_call(db, "pss2_delete");
  uint32_t st = 0;
  if (fault_hit(Fn::kDelete, &st)) return st;
  if (db == nullptr) return PSS2_ERR_INVALID;
  const uint32_t status = guarded([&] { return vzplat::remove(db, key); });
  if (status == PSS2_OK) vzplat::durable_write_done();
  return status;
}

uint32_t pss2_move2key(pss2_hdl_t *ref, uint32_t /*flags*/, pss2_desc_t *key, uint32_t *status) {
  uint32_t ignored = 0;
  if (status == nullptr) status = &ignored;
  vzplat::HandleLock lock(ref == nullptr ? nullptr : *ref);
  vzplat::strict_call(ref == nullptr ? nullptr : *ref, "pss2_move2key");
  if (fault_hit(Fn::kMove2Key, status)) return *status;
  *status = guarded([&]() -> uint32_t {
    if (ref == nullptr || *ref == nullptr) return PSS2_ERR_INVALID;
    if (const uint32_t s = vzplat::check_key(key); s != PSS2_OK) return s;
    return vzplat::move_to_key(*ref, key);
  });
  return *status;
}

uint32_t pss2_move2location(pss2_hdl_t *ref, uint32_t /*flags*/, uint32_t location,
                            uint32_t *status) {
  uint32_t ignored = 0;
  if (status == nullptr) status = &ignored;
  vzplat::HandleLock lock(ref == nullptr ? nullptr : *ref);
  vzplat::strict_call(ref == nullptr ? nullptr : *ref, "pss2_move2location");
  if (fault_hit(Fn::kMove2Location, status)) return *status;
  *status = guarded([&]() -> uint32_t {
    if (ref == nullptr || *ref == nullptr || location != PSS2_LOC_NEXT) return PSS2_ERR_INVALID;
    return vzplat::move_next(*ref);
  });
  return *status;
}

pss2_desc_t *pss2_getkey(pss2_hdl_t db, uint32_t *status) {
  uint32_t ignored = 0;
  if (status == nullptr) status = &ignored;
  vzplat::HandleLock lock(db);
  vzplat::strict_call(db, "pss2_getkey");
  if (fault_hit(Fn::kGetKey, status)) return nullptr;
  if (db == nullptr) {
    *status = PSS2_ERR_INVALID;
    return nullptr;
  }
  if (!db->on_key) {
    *status = PSS2_ERR_NO_CURSOR;
    return nullptr;
  }
  db->key_desc.ptr = db->cursor.data();
  db->key_desc.len = static_cast<uint32_t>(db->cursor.size());
  pss2_desc_t *out = nullptr;
  *status = guarded([&] {
    out = vzplat::hand_out(db, &db->key_desc);
    return PSS2_OK;
  });
  return out;
}

pss2_desc_t *pss2_getvalue(pss2_hdl_t db, uint32_t *status) {
  uint32_t ignored = 0;
  if (status == nullptr) status = &ignored;
  vzplat::HandleLock lock(db);
  vzplat::strict_call(db, "pss2_getvalue");
  if (fault_hit(Fn::kGetValue, status)) return nullptr;
  pss2_desc_t *out = nullptr;
  *status = guarded([&]() -> uint32_t {
    if (db == nullptr) return PSS2_ERR_INVALID;
    if (!db->on_key) return PSS2_ERR_NO_CURSOR;
    const uint32_t s = vzplat::value_under_cursor(db);
    if (s == PSS2_OK) out = vzplat::hand_out(db, &db->value_desc);
    return s;
  });
  return out;
}

uint32_t plat_store_copy(const char *uri, const char *dest_path) {
  return guarded([&] { return vzplat::copy_store(uri, dest_path); });
}

void plat_storage_live(unsigned *handles, unsigned *environments) {
  if (handles != nullptr) *handles = vzplat::g_live_handles.load();
  if (environments != nullptr) *environments = vzplat::g_live_envs.load();
}

}  // extern "C"
