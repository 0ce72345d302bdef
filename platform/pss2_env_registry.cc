// pss2_env_registry.cc: the storage service's registry of environments:
// one LMDB environment per database file in this process, found by the
// file's device and inode, so that opening and closing a handle costs a
// look at the path and a lookup.
//
// An environment is kept for the life of the process, until the look at
// the path an open makes (one lstat, pss2_file_identity.cc) finds that the
// path no longer names the file of the environment it named (moved aside,
// removed, replaced, or given a second name): the registry then forgets
// that environment, and every other one whose path no longer names its
// file, and each closes when its last handle does; the next open opens
// what the path names now. So a close costs no system call, and the
// registry keeps at most one environment of a gone file per path, until
// the next open of that path or of a file not yet open. The creating open
// hands back one handle per file, kept here for the life of the process.
//
// After fork the child never touches an environment its parent opened: it
// opens its own, and abandons the parent's without closing them (~Env);
// the parent's creating-open handles stay with the parent. URIs are
// resolved here too: an absolute path as it is, a bare name in the data
// directory as it is when the URI is resolved.
#include <limits.h>
#include <lmdb.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform_internal.h"
#include "pss2_internal.h"
#include "vzplat/pss2.h"

namespace vzplat {

pid_t g_pid = getpid();

Env::~Env() {
  if (env == nullptr || pid != self_pid()) return;
  for (MDB_txn *t : idle) mdb_txn_abort(t);
  mdb_env_close(env);
}

namespace {

using FileId = std::pair<dev_t, ino_t>;

// One environment per file (device and inode); the path map remembers
// which file a URI named last, so that a repeated open needs no lookup of
// the path. The handles of creating opens are kept here, one per path.
struct Registry {
  std::mutex mu;
  std::map<FileId, std::shared_ptr<Env>> envs;
  std::map<std::string, std::weak_ptr<Env>, std::less<>> by_path;
  std::map<std::string, LmdbDb *, std::less<>> created;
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

// The lock file "<name>-lock" sits beside the database, so the name must
// leave room for the suffix.
bool name_fits(std::string_view path) {
  const size_t name_len = path.size() - path.rfind('/') - 1;
  return name_len + std::strlen(kLockSuffix) <= NAME_MAX;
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

}  // namespace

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

LmdbDb *created_handle(std::string_view path) {
  Registry &reg = registry();
  std::lock_guard<std::mutex> lock(reg.mu);
  if (auto it = reg.created.find(path); it != reg.created.end()) return it->second;
  auto handle = std::make_unique<LmdbDb>();
  handle->path = std::string(path);
  handle->shared = true;
  handle->owner = self_pid();
  LmdbDb *db = handle.get();
  reg.created.emplace(db->path, db);
  return handle.release();
}

void drop_idle_environments() {
  Registry &reg = registry();
  std::lock_guard<std::mutex> lock(reg.mu);
  std::erase_if(reg.envs, [](const auto &entry) { return entry.second.use_count() == 1; });
  std::erase_if(reg.by_path, [](const auto &entry) { return entry.second.expired(); });
}

}  // namespace vzplat
