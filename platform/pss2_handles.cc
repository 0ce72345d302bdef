// pss2_handles.cc: the storage service's C interface (vzplat/pss2.h): the
// nine pss2_* calls, plat_store_copy and plat_storage_live, each the
// checks every call makes on any backend around the backend's own work
// (pss2_backend.h), and what the backends share.
//
// Every call counts itself and may fail with an injected fault instead of
// doing its work (vzplat/faults.h); no exception leaves a call (guarded).
// The calls on a creating open's handle (shared by its holders) take its
// lock; its stores and deletes go to the backend at once, each a commit of
// its own. A plain handle's wait in the handle until its close applies
// them in one commit (pss2_pending.h); its reads see them. Every commit
// counts for the crash point. In strict mode (pss2_strict.h) a call on a closed
// handle aborts naming the call, and what a call hands out is a copy that
// the next call on the handle overwrites. An open goes to the backend
// VZ_PLATFORM_STORE names; every later call to the handle's own.
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "platform_internal.h"
#include "pss2_backend.h"
#include "pss2_pending.h"
#include "pss2_strict.h"
#include "vzplat/faults.h"
#include "vzplat/pss2.h"
#include "vzplat/pss2_copy.h"
#include "vzplat/pss2_foreign.h"
#include "vzplat/pss2_named.h"
#include "vzplat/settings.h"

namespace vzplat {

std::atomic<unsigned> g_live_handles{0};

namespace {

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

// One call on db, as every call on any backend runs: under a shared
// handle's lock, after strict mode's step and the fault injector, on a
// handle that is there, with no exception escaping. work(db) is the call's
// own.
template <typename Work>
uint32_t on_handle(pss2_db *db, Fn fn, const char *name, Work work) {
  HandleLock lock(db);
  strict_call(db, name);
  uint32_t st = 0;
  if (fault_hit(fn, &st)) return st;
  if (db == nullptr) return PSS2_ERR_INVALID;
  return guarded([&] { return work(db); });
}

// A store or a delete on db: on a creating open's handle the backend's
// write (shared), a commit of its own; on a plain handle a pending one
// (pending), whose failure makes its close apply nothing.
template <typename Shared, typename Pending>
uint32_t write_call(pss2_db *db, Fn fn, const char *name, Shared shared, Pending pending) {
  const uint32_t status =
      on_handle(db, fn, name, [&](pss2_db *h) { return h->shared ? shared(h) : pending(h); });
  if (db == nullptr) return status;
  if (db->shared) {
    if (status == PSS2_OK) durable_write_done();
  } else {
    note_write_status(db, status);
  }
  return status;
}

// A close: a plain handle's pending writes applied (or none of them), and
// the handle released whatever the commit's outcome.
uint32_t close_handle(pss2_db *db) {
  const uint32_t status = guarded([db] { return apply_pending(db); });
  db->backend->close(db);
  return status;
}

// An open of uri on the backend backend() gives (null: PSS2_ERR_IO), after
// the fault injector and the check of the flags.
template <typename Choice>
pss2_hdl_t open_on(Choice backend, const char *uri, uint32_t flags, uint32_t *status) {
  uint32_t ignored = 0;
  if (status == nullptr) status = &ignored;
  pss2_hdl_t db = nullptr;
  *status = guarded([&]() -> uint32_t {
    uint32_t st = 0;
    if (fault_hit(Fn::kOpen, &st)) return st;
    if (flags != PSS2_OPEN_EXISTING && flags != PSS2_OPEN_CREATE && flags != PSS2_OPEN_RECREATE) {
      return PSS2_ERR_INVALID;
    }
    const Backend *b = backend();
    if (b == nullptr) return PSS2_ERR_IO;
    const uint32_t s = b->open(uri, flags, &db);
    if (db != nullptr && !db->shared) db->owner = self_pid();
    return s;
  });
  return db;
}

pss2_db *handle_of(pss2_hdl_t *ref) { return ref == nullptr ? nullptr : *ref; }

uint32_t check_desc(const pss2_desc_t *d, uint32_t max_len) {
  if (d == nullptr) return PSS2_ERR_INVALID;
  if (d->len > max_len) return PSS2_ERR_INVALID;
  if (d->len > 0 && d->ptr == nullptr) return PSS2_ERR_INVALID;
  return PSS2_OK;
}

}  // namespace

bool strict_mode() {
  static const bool on = strict_storage();
  return on;
}

uint32_t check_key(const pss2_desc_t *key) {
  if (const uint32_t s = check_desc(key, PSS2_KEY_MAX); s != PSS2_OK) return s;
  return key->len == 0 ? PSS2_ERR_INVALID : PSS2_OK;
}

uint32_t check_value(const pss2_desc_t *value) { return check_desc(value, UINT32_MAX); }

void commit_prepared() { commit_about_to_end(); }

void keep_value(pss2_db *db, const void *p, size_t n) {
  if (n > UINT32_MAX) throw std::bad_alloc();
  const auto *bytes = static_cast<const unsigned char *>(p);
  if (n <= sizeof db->small_value) {
    if (n > 0) std::memcpy(db->small_value, bytes, n);
    db->value_desc.ptr = db->small_value;
  } else {
    db->value.assign(bytes, bytes + n);
    db->value_desc.ptr = db->value.data();
  }
  db->value_desc.len = static_cast<uint32_t>(n);
}

void free_any_handle(pss2_db *db) {
  if (!strict_mode()) {
    delete db;
    return;
  }
  db->closed = true;
  db->pending.clear();
  if (db->strict != nullptr) db->strict->retire();
  std::vector<unsigned char>().swap(db->cursor);
  std::vector<unsigned char>().swap(db->value);
  --g_live_handles;
  retire_closed_handle(db, [](pss2_db *old) {
    ++g_live_handles;  // its destruction counts it out again
    delete old;
  });
}

}  // namespace vzplat

using vzplat::Fn;
using vzplat::guarded;
using vzplat::on_handle;

extern "C" {

pss2_hdl_t pss2_open(const char *uri, uint32_t flags, uint32_t /*mode*/, uint32_t /*reserved1*/,
                     uint32_t /*reserved2*/, uint32_t *status) {
  return vzplat::open_on(vzplat::backend_in_use, uri, flags, status);
}

pss2_hdl_t plat_open_on_store(const char *store, const char *uri, uint32_t flags,
                              uint32_t *status) {
  if (vzplat::backend_named(store) == nullptr) {
    if (status != nullptr) *status = PSS2_ERR_INVALID;
    return nullptr;
  }
  return vzplat::open_on([store] { return vzplat::backend_named(store); }, uri, flags, status);
}

int32_t pss2_close(pss2_hdl_t db) {
  return static_cast<int32_t>(on_handle(db, Fn::kClose, "pss2_close", vzplat::close_handle));
}

uint32_t pss2_store(pss2_hdl_t db, pss2_desc_t *key, pss2_desc_t *value) {
  return vzplat::write_call(
      db, Fn::kStore, "pss2_store", [&](pss2_db *h) { return h->backend->store(h, key, value); },
      [&](pss2_db *h) { return vzplat::pending_store(h, key, value); });
}

pss2_desc_t *pss2_fetch(pss2_hdl_t db, pss2_desc_t *key, uint32_t *status) {
  uint32_t ignored = 0;
  if (status == nullptr) status = &ignored;
  pss2_desc_t *out = nullptr;
  *status = on_handle(db, Fn::kFetch, "pss2_fetch", [&](pss2_db *h) {
    if (const uint32_t s = vzplat::check_key(key); s != PSS2_OK) return s;
    const uint32_t s = vzplat::overlay_fetch(h, key);
    if (s == PSS2_OK) out = vzplat::hand_out(h, &h->value_desc);
    return s;
  });
  return out;
}

uint32_t pss2_delete(pss2_hdl_t db, pss2_desc_t *key, uint32_t /*flags*/) {
  return vzplat::write_call(
      db, Fn::kDelete, "pss2_delete", [&](pss2_db *h) { return h->backend->remove(h, key); },
      [&](pss2_db *h) { return vzplat::pending_remove(h, key); });
}

uint32_t pss2_move2key(pss2_hdl_t *ref, uint32_t /*flags*/, pss2_desc_t *key, uint32_t *status) {
  uint32_t ignored = 0;
  if (status == nullptr) status = &ignored;
  *status = on_handle(vzplat::handle_of(ref), Fn::kMove2Key, "pss2_move2key", [&](pss2_db *h) {
    if (const uint32_t s = vzplat::check_key(key); s != PSS2_OK) return s;
    return vzplat::overlay_move_to_key(h, key);
  });
  return *status;
}

uint32_t pss2_move2location(pss2_hdl_t *ref, uint32_t /*flags*/, uint32_t location,
                            uint32_t *status) {
  uint32_t ignored = 0;
  if (status == nullptr) status = &ignored;
  *status =
      on_handle(vzplat::handle_of(ref), Fn::kMove2Location, "pss2_move2location", [&](pss2_db *h) {
        if (location != PSS2_LOC_NEXT) return PSS2_ERR_INVALID;
        return vzplat::overlay_move_next(h);
      });
  return *status;
}

pss2_desc_t *pss2_getkey(pss2_hdl_t db, uint32_t *status) {
  uint32_t ignored = 0;
  if (status == nullptr) status = &ignored;
  pss2_desc_t *out = nullptr;
  *status = on_handle(db, Fn::kGetKey, "pss2_getkey", [&](pss2_db *h) {
    if (!h->on_key) return PSS2_ERR_NO_CURSOR;
    h->key_desc.ptr = h->cursor.data();
    h->key_desc.len = static_cast<uint32_t>(h->cursor.size());
    out = vzplat::hand_out(h, &h->key_desc);
    return PSS2_OK;
  });
  return out;
}

pss2_desc_t *pss2_getvalue(pss2_hdl_t db, uint32_t *status) {
  uint32_t ignored = 0;
  if (status == nullptr) status = &ignored;
  pss2_desc_t *out = nullptr;
  *status = on_handle(db, Fn::kGetValue, "pss2_getvalue", [&](pss2_db *h) {
    if (!h->on_key) return PSS2_ERR_NO_CURSOR;
    const uint32_t s = vzplat::overlay_value_under_cursor(h);
    if (s == PSS2_OK) out = vzplat::hand_out(h, &h->value_desc);
    return s;
  });
  return out;
}

uint32_t plat_store_copy(const char *uri, const char *dest_path) {
  return guarded([&] {
    if (dest_path == nullptr) return PSS2_ERR_INVALID;
    const vzplat::Backend *backend = vzplat::chosen_backend();
    return backend == nullptr ? PSS2_ERR_IO : backend->copy(uri, dest_path);
  });
}

uint32_t plat_store_foreign_keys(const char *uri,
                                 void (*take)(const void *key, uint32_t len, void *context),
                                 void *context) {
  return guarded([&] {
    if (uri == nullptr || take == nullptr) return PSS2_ERR_INVALID;
    const vzplat::Backend *backend = vzplat::chosen_backend();
    if (backend == nullptr) return PSS2_ERR_IO;
    std::vector<std::string> keys;
    const uint32_t status = backend->foreign_keys(uri, &keys);
    for (const std::string &key : keys) {
      take(key.data(), static_cast<uint32_t>(key.size()), context);
    }
    return status;
  });
}

void plat_storage_live(unsigned *handles, unsigned *environments) {
  if (handles != nullptr) *handles = vzplat::g_live_handles.load();
  if (environments != nullptr) *environments = vzplat::g_live_envs.load();
}

}  // extern "C"
