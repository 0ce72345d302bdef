// pss2_lmdb.cc: the LMDB backend (pss2_backend.h) as the nine calls reach
// it: the life of a handle from its open to its close, a creating open's
// binding to what its path names now, and the backend's copy.
//
// A plain handle holds its environment until its close, which costs no
// system call: an environment the registry forgot closes with its last
// handle, and one it still keeps is checked by the next open. A creating
// open's handle is shared: each call binds it to what its path names now
// (attach), and each of its writes lets go of it again. A handle inherited across fork answers
// PSS2_ERR_IO, since its environment belongs to the parent, and closing it abandons what it holds.
// The transactions behind the calls are in pss2_transactions.cc.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "pss2_backend.h"
#include "pss2_internal.h"
#include "vzplat/pss2.h"

namespace vzplat {

std::atomic<unsigned> g_live_envs{0};

namespace {

// A handle inherited across fork is no longer usable: its environment
// belongs to the parent.
bool usable(const LmdbDb *db) { return db->env->pid == self_pid(); }

// Lets a creating open's handle go of its environment.
void unbind(LmdbDb *db) {
  if (db->rtxn != nullptr) {
    if (usable(db)) give_back_read(db);  // an inherited one is abandoned
    db->rtxn = nullptr;
  }
  db->env.reset();
  db->on_key = false;
}

// Releases a handle, with no system call: an environment the registry
// forgot (its file was found removed or replaced) closes with its last
// handle, and one it still keeps is checked by the next open.
void release(LmdbDb *db) {
  if (db->env == nullptr) return;
  if (usable(db)) give_back_read(db);
  db->rtxn = nullptr;
  db->env.reset();
}

LmdbDb *lmdb(pss2_db *db) { return static_cast<LmdbDb *>(db); }

// A creating open's handle, after its write: it keeps its cursor's key but
// no environment, so that it pins no file (its next call binds it again),
// as a closed one does.
void let_go_after_write(LmdbDb *db) {
  if (db->shared && db->owner == self_pid()) release(db);
}

class LmdbBackend final : public Backend {
 public:
  uint32_t open(const char *uri, uint32_t flags, pss2_db **out) const override {
    if (flags == PSS2_OPEN_RECREATE) flags = PSS2_OPEN_EXISTING;  // nothing to forget on files
    Location loc;
    if (const uint32_t s = resolve_uri(uri, &loc); s != PSS2_OK) return s;
    std::shared_ptr<Env> env;
    if (const uint32_t s = acquire_env(loc, flags, &env); s != PSS2_OK) return s;
    *out = flags == PSS2_OPEN_CREATE ? created_handle(loc.path) : new_handle(std::move(env));
    return PSS2_OK;
  }

  void close(pss2_db *db) const override {
    LmdbDb *l = lmdb(db);
    if (l->shared) {
      if (l->owner == self_pid()) release(l);
      l->on_key = false;
      return;
    }
    release(l);
    free_handle(l);
  }

  // Writes come only through a creating open's handle (the others' wait
  // for their commit), which then lets go of its environment: the library
  // writes a new database's default record through it and never closes it.
  uint32_t store(pss2_db *db, const pss2_desc_t *key, const pss2_desc_t *value) const override {
    const uint32_t s = vzplat::store(lmdb(db), key, value);
    let_go_after_write(lmdb(db));
    return s;
  }
  uint32_t remove(pss2_db *db, const pss2_desc_t *key) const override {
    const uint32_t s = vzplat::remove(lmdb(db), key);
    let_go_after_write(lmdb(db));
    return s;
  }
  uint32_t commit(pss2_db *db) const override { return vzplat::commit(lmdb(db), db->pending); }
  uint32_t fetch(pss2_db *db, const pss2_desc_t *key) const override {
    return vzplat::fetch(lmdb(db), key);
  }
  uint32_t move_to_key(pss2_db *db, const pss2_desc_t *key) const override {
    return vzplat::move_to_key(lmdb(db), key);
  }
  uint32_t move_next(pss2_db *db) const override { return vzplat::move_next(lmdb(db)); }
  uint32_t value_under_cursor(pss2_db *db) const override {
    return vzplat::value_under_cursor(lmdb(db));
  }

  // A file holds nothing but its entries.
  uint32_t foreign_keys(const char *, std::vector<std::string> *) const override { return PSS2_OK; }

  uint32_t copy(const char *uri, const char *dest) const override {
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
};

}  // namespace

const Backend &lmdb_backend() {
  static const LmdbBackend *b = new LmdbBackend();  // never destroyed: handles outlive exit
  return *b;
}

uint32_t attach(LmdbDb *db) {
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

}  // namespace vzplat
