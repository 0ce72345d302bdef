// pss2_handles.cc: the storage service's C interface (vzplat/pss2.h): the
// nine pss2_* calls, plat_store_copy and plat_storage_live, and the life of
// a handle from its open to its close.
//
// Every call counts itself and may fail with an injected fault instead of
// doing its work (vzplat/faults.h); no exception leaves a call (guarded).
// A plain handle holds its environment until its close, which costs no
// system call: an environment the registry forgot closes with its last
// handle, and one it still keeps is checked by the next open. A creating
// open's handle is shared (pss2_internal.h): each call takes its lock and
// binds it to what its path names now (attach). A handle inherited across
// fork answers PSS2_ERR_IO, since its environment belongs to the parent,
// and closing it abandons what it holds. A store or a delete that commits
// counts as a durable write for the crash point. In strict mode
// (pss2_strict.h) a call on a closed handle aborts naming the call, and
// what a call hands out is a copy that the next call on the handle
// overwrites. A handle opened on the etcd backend (pss2_etcd.h) holds no
// environment: each call goes to the backend's own, after the same fault,
// lock and strict steps.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <utility>

#include "platform_internal.h"
#include "pss2_etcd.h"
#include "pss2_internal.h"
#include "pss2_strict.h"
#include "vzplat/faults.h"
#include "vzplat/pss2.h"
#include "vzplat/pss2_copy.h"
#include "vzplat/settings.h"

namespace vzplat {

std::atomic<unsigned> g_live_envs{0};
std::atomic<unsigned> g_live_handles{0};

namespace {

// A handle inherited across fork is no longer usable: its environment
// belongs to the parent.
bool usable(const pss2_db *db) { return db->env->pid == self_pid(); }

// Lets a creating open's handle go of its environment.
void unbind(pss2_db *db) {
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
void release(pss2_db *db) {
  if (db->env == nullptr) return;
  if (usable(db)) give_back_read(db);
  db->rtxn = nullptr;
  db->env.reset();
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

// The open of the backend VZ_PLATFORM_STORE names; a refused one is said
// once on standard error.
uint32_t open_on_backend(const char *uri, uint32_t flags, pss2_hdl_t *db) {
  switch (store_kind()) {
    case StoreKind::kLmdb:
      return PSS2_OK;
    case StoreKind::kEtcd:
      return etcd_open(uri, flags, db);
    case StoreKind::kRefused:
      break;
  }
  static std::once_flag said;
  std::call_once(said, [] { std::fprintf(stderr, "storage: %s\n", plat_store_refusal()); });
  return PSS2_ERR_IO;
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

bool strict_mode() {
  static const bool on = strict_storage();
  return on;
}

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
    if (vzplat::store_kind() != vzplat::StoreKind::kLmdb) {
      return vzplat::open_on_backend(uri, flags, &db);
    }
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
  if (db->etcd != nullptr) {
    vzplat::etcd_release(db);
    if (!db->shared) vzplat::free_handle(db);
    return 0;
  }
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
  const uint32_t status = guarded([&] {
    return db->etcd != nullptr ? vzplat::etcd_store(db, key, value) : vzplat::store(db, key, value);
  });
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
    const uint32_t s =
        db->etcd != nullptr ? vzplat::etcd_fetch(db, key) : vzplat::fetch(db, key->ptr, key->len);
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
  const uint32_t status = guarded(
      [&] { return db->etcd != nullptr ? vzplat::etcd_remove(db, key) : vzplat::remove(db, key); });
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
    if ((*ref)->etcd != nullptr) return vzplat::etcd_move_to_key(*ref, key);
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
    if ((*ref)->etcd != nullptr) return vzplat::etcd_move_next(*ref);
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
    const uint32_t s =
        db->etcd != nullptr ? vzplat::etcd_value_under_cursor(db) : vzplat::value_under_cursor(db);
    if (s == PSS2_OK) out = vzplat::hand_out(db, &db->value_desc);
    return s;
  });
  return out;
}

uint32_t plat_store_copy(const char *uri, const char *dest_path) {
  return guarded([&] {
    switch (vzplat::store_kind()) {
      case vzplat::StoreKind::kLmdb:
        return vzplat::copy_store(uri, dest_path);
      case vzplat::StoreKind::kEtcd:
        return vzplat::etcd_copy(uri, dest_path);
      case vzplat::StoreKind::kRefused:
        break;
    }
    return PSS2_ERR_IO;
  });
}

void plat_storage_live(unsigned *handles, unsigned *environments) {
  if (handles != nullptr) *handles = vzplat::g_live_handles.load();
  if (environments != nullptr) *environments = vzplat::g_live_envs.load();
}

}  // extern "C"
