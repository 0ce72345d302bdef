// pss2_transactions.cc: the transactions behind a handle's calls: its read
// snapshot and cursor, its durable writes, and the map that grows under
// them.
//
// A handle reads one snapshot: its first read begins a read transaction
// that the handle keeps, with one cursor, until its commit (or a creating
// open's handle's next write) or its close, so a cursor step is one
// MDB_NEXT that brings the value with the key. Keys and values handed out are copies in the handle,
// and the cursor's key is kept, so that a new snapshot (after a write, or after the map moved) goes
// on from the same key. Handles are meant to live for one operation: a kept snapshot holds a reader
// slot and the pages it sees. A commit (a plain handle's pending writes, pss2_pending.h) and a
// creating open's handle's store or delete are each one durable write
// transaction, begun and committed within the call.
//
// The map grows on demand: MDB_MAP_FULL doubles it (up to a cap that fits
// a 32-bit address space) and retries; MDB_MAP_RESIZED (another process
// grew it) adopts the new size and retries. Resizing takes the
// environment's lock exclusively, every call that runs a transaction
// takes it shared; resizing marks the snapshots handles keep between their
// calls stale, and each handle drops its stale one unread at its next call
// and starts afresh from its cursor's key.
#include <lmdb.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "pss2_internal.h"
#include "vzplat/pss2.h"

namespace vzplat {
namespace {

constexpr size_t kMiB = size_t{1} << 20;
// A 32-bit process shares 4 GiB of address space with everything else.
constexpr size_t kMaxMapSize = sizeof(void *) == 4 ? 512 * kMiB : 64 * 1024 * kMiB;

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

MDB_val to_val(const pss2_desc_t *d) { return MDB_val{d->len, d->ptr}; }

bool same_bytes(const MDB_val &a, const std::vector<unsigned char> &b) {
  return a.mv_size == b.size() && (b.empty() || std::memcmp(a.mv_data, b.data(), b.size()) == 0);
}

// True when a sorts before b, bytes compared unsigned.
bool sorts_before_key(const std::vector<unsigned char> &a, const MDB_val &b) {
  const auto *p = static_cast<const unsigned char *>(b.mv_data);
  return std::lexicographical_compare(a.begin(), a.end(), p, p + b.mv_size);
}

// Starts db's read snapshot unless it has a current one: a snapshot from
// before the map moved is stale and ends unread. Returns an LMDB rc.
// REQUIRES: db->env->map_mu held shared.
int begin_snapshot(LmdbDb *db) {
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
uint32_t with_read(LmdbDb *db, Body body) {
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
uint32_t with_write(LmdbDb *db, Body body) {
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
          commit_prepared();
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

void keep_cursor(LmdbDb *db, const MDB_val &k) {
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
uint32_t with_cursor(LmdbDb *db, Step step) {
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

}  // namespace

// Neither closing a cursor of a read transaction nor resetting the
// transaction reads the map, so a stale snapshot ends safely.
void end_snapshot(LmdbDb *db) {
  if (!db->reading) return;
  if (db->rcur != nullptr) mdb_cursor_close(db->rcur);
  db->rcur = nullptr;
  db->placed = false;
  mdb_txn_reset(db->rtxn);
  db->reading = false;
}

uint32_t store(LmdbDb *db, const pss2_desc_t *key, const pss2_desc_t *value) {
  if (const uint32_t s = check_key(key); s != PSS2_OK) return s;
  if (const uint32_t s = check_value(value); s != PSS2_OK) return s;
  return with_write(db, [&](MDB_txn *txn) {
    MDB_val k = to_val(key);
    MDB_val v = to_val(value);
    return mdb_put(txn, db->env->dbi, &k, &v, 0);
  });
}

uint32_t remove(LmdbDb *db, const pss2_desc_t *key) {
  if (const uint32_t s = check_key(key); s != PSS2_OK) return s;
  return with_write(db, [&](MDB_txn *txn) {
    MDB_val k = to_val(key);
    return mdb_del(txn, db->env->dbi, &k, nullptr);
  });
}

uint32_t commit(LmdbDb *db, const PendingWrites &p) {
  return with_write(db, [&](MDB_txn *txn) {
    for (const auto &[key, value] : p.writes) {
      MDB_val k{key.size(), const_cast<unsigned char *>(key.data())};
      int rc;
      if (value) {
        MDB_val v{value->size(), const_cast<unsigned char *>(value->data())};
        rc = mdb_put(txn, db->env->dbi, &k, &v, 0);
      } else {
        rc = mdb_del(txn, db->env->dbi, &k, nullptr);
        if (rc == MDB_NOTFOUND) rc = 0;  // gone meanwhile: the delete holds
      }
      if (rc != 0) return rc;
    }
    return 0;
  });
}

uint32_t fetch(LmdbDb *db, const pss2_desc_t *key) {
  return with_read(db, [&](MDB_txn *txn) {
    MDB_val k = to_val(key);
    MDB_val v;
    const int rc = mdb_get(txn, db->env->dbi, &k, &v);
    if (rc == 0) keep_value(db, v.mv_data, v.mv_size);
    return rc;
  });
}

// The one the snapshot's cursor found with the key, or (in a new
// snapshot) a lookup of the key.
uint32_t value_under_cursor(LmdbDb *db) {
  return with_read(db, [&](MDB_txn *txn) {
    if (db->placed) {
      keep_value(db, db->current.mv_data, db->current.mv_size);
      return 0;
    }
    MDB_val k{db->cursor.size(), db->cursor.data()};
    MDB_val v;
    const int rc = mdb_get(txn, db->env->dbi, &k, &v);
    if (rc == 0) keep_value(db, v.mv_data, v.mv_size);
    return rc;
  });
}

uint32_t move_to_key(LmdbDb *db, const pss2_desc_t *key) {
  bool exact = false;
  const uint32_t s = with_cursor(db, [&](MDB_cursor *c, MDB_val *k, MDB_val *v) {
    const int rc = seek(c, key->ptr, key->len, k, v);
    if (rc == 0) exact = k->mv_size == key->len && std::memcmp(k->mv_data, key->ptr, key->len) == 0;
    return rc;
  });
  if (s != PSS2_OK) db->on_key = false;
  return s == PSS2_OK && !exact ? PSS2_ERR_NOT_FOUND : s;
}

// One step of the snapshot's cursor when it rests on the current key;
// otherwise (a new snapshot) a search for the key, which may have been
// deleted meanwhile.
uint32_t move_next(LmdbDb *db) {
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

}  // namespace vzplat
