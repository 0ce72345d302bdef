// pss2_caches.cc: what the storage service keeps so that a GET allocates
// nothing and begins no new read transaction: the spare handle of a thread
// and the idle read transactions of an environment.
//
// A thread keeps the last plain handle it closed for its next open: a kept
// handle counts as released (out of the live count), holds no environment,
// no snapshot and no cursor, and keeps only its buffers. Strict mode keeps
// none (a closed handle is kept aside instead, pss2_strict.h), nor do
// address-sanitised builds, so that a use of a handle after its close is
// still caught there. An environment keeps up to kIdleReadTxns reset read
// transactions that handles gave back; the next handle renews one instead
// of beginning its own. Neither cache changes what a call reads: a renewed
// transaction is a new snapshot.
#include <lmdb.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "pss2_internal.h"
#include "pss2_strict.h"
#include "vzplat/pss2.h"

namespace vzplat {

namespace {

constexpr size_t kIdleReadTxns = 8;  // reset read transactions kept per environment

}  // namespace

MDB_txn *Env::take_idle() {
  std::lock_guard<std::mutex> lock(idle_mu);
  if (idle.empty()) return nullptr;
  MDB_txn *t = idle.back();
  idle.pop_back();
  return t;
}

void Env::give_back(MDB_txn *t) {
  {
    std::lock_guard<std::mutex> lock(idle_mu);
    if (idle.size() < kIdleReadTxns) {
      idle.push_back(t);
      return;
    }
  }
  mdb_txn_abort(t);
}

void give_back_read(LmdbDb *db) {
  if (db->rtxn == nullptr) return;
  end_snapshot(db);
  db->env->give_back(db->rtxn);
  db->rtxn = nullptr;
}

int renew_read(LmdbDb *db) {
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

namespace {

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
  LmdbDb *take() {
    if (db_ == nullptr) return nullptr;
    ++g_live_handles;
    return std::exchange(db_, nullptr);
  }

  // Keeps db (released, not shared) unless a handle is kept already.
  bool keep(LmdbDb *db) {
    if (!kKeepSpareHandle || db_ != nullptr) return false;
    db->rtxn = nullptr;  // an inherited handle's are abandoned
    db->reading = false;
    db->rcur = nullptr;
    db->placed = false;
    db->current = MDB_val{};
    db->on_key = false;
    db->cursor.clear();
    db->value.clear();
    db->pending.clear();
    db->key_desc = pss2_desc_t{};
    db->value_desc = pss2_desc_t{};
    db->generation = 0;
    --g_live_handles;
    db_ = db;
    return true;
  }

 private:
  LmdbDb *db_ = nullptr;
};

thread_local SpareHandle t_spare;

}  // namespace

LmdbDb *new_handle(std::shared_ptr<Env> env) {
  LmdbDb *db = t_spare.take();
  if (db == nullptr) db = new LmdbDb();
  db->env = std::move(env);
  return db;
}

void free_handle(LmdbDb *db) {
  if (strict_mode() || !t_spare.keep(db)) free_any_handle(db);
}

}  // namespace vzplat
