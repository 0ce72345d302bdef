// pss2_pending.cc: a plain handle's pending writes (pss2_pending.h): how
// they are kept, how the handle's reads see them over its snapshot, and
// the one commit of its close.
//
// The pending writes are a map in key order, so the cursor merges them
// with the snapshot the way the database orders its keys. While nothing is
// pending the backend's reads run as they are (a GET or a walk costs
// nothing more). Once something is, the cursor is placed afresh at each
// move: the snapshot is sought from the cursor's key, its entries that a
// pending write hides or replaces are passed over, and the cursor rests on
// whichever comes first, the snapshot's entry or a pending store. A value
// under the cursor is then the pending one, or a lookup in the snapshot.
#include "pss2_pending.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "platform_internal.h"
#include "pss2_backend.h"
#include "vzplat/pss2.h"

namespace vzplat {

namespace {

using Bytes = PendingWrites::Bytes;
using Writes = std::map<Bytes, std::optional<Bytes>>;

Bytes bytes_of(const pss2_desc_t *d) {
  const auto *p = static_cast<const unsigned char *>(d->ptr);
  return d->len == 0 ? Bytes() : Bytes(p, p + d->len);
}

pss2_desc_t desc_of(Bytes &b) { return pss2_desc_t{b.data(), static_cast<uint32_t>(b.size())}; }

bool owned(const pss2_db *db) { return db->owner == self_pid(); }

// The first pending store at or after from (strictly after it: after).
Writes::const_iterator first_pending_store(const Writes &w, const Bytes &from, bool after) {
  auto it = after ? w.upper_bound(from) : w.lower_bound(from);
  while (it != w.end() && !it->second) ++it;
  return it;
}

// Places the backend's cursor on the snapshot's first entry at or after
// from (after: strictly) that no pending write hides or replaces; db->on_key
// says whether there is one. PSS2_OK or the backend's failure.
uint32_t place_in_snapshot(pss2_db *db, Bytes from, bool after) {
  const pss2_desc_t key = desc_of(from);
  uint32_t s = db->backend->move_to_key(db, &key);
  if (s == PSS2_OK && after) s = db->backend->move_next(db);
  while (s == PSS2_OK || (s == PSS2_ERR_NOT_FOUND && db->on_key)) {
    if (!db->on_key || db->pending.writes.count(db->cursor) == 0) return PSS2_OK;
    s = db->backend->move_next(db);
  }
  return s == PSS2_ERR_NOT_FOUND ? PSS2_OK : s;
}

// Places the cursor on the first key at or after from (after: strictly)
// that the snapshot and the pending writes together hold. PSS2_OK with
// db->on_key, or the backend's failure with the cursor on no key.
uint32_t place_merged(pss2_db *db, const Bytes &from, bool after) {
  if (const uint32_t s = place_in_snapshot(db, from, after); s != PSS2_OK) {
    db->on_key = false;
    return s;
  }
  const Writes &w = db->pending.writes;
  const auto it = first_pending_store(w, from, after);
  if (it != w.end() && (!db->on_key || it->first < db->cursor)) {
    db->cursor = it->first;
    db->on_key = true;
  }
  return PSS2_OK;
}

}  // namespace

uint32_t pending_store(pss2_db *db, const pss2_desc_t *key, const pss2_desc_t *value) {
  if (const uint32_t s = check_key(key); s != PSS2_OK) return s;
  if (const uint32_t s = check_value(value); s != PSS2_OK) return s;
  if (!owned(db)) return PSS2_ERR_IO;
  db->pending.writes[bytes_of(key)] = bytes_of(value);
  return PSS2_OK;
}

uint32_t pending_remove(pss2_db *db, const pss2_desc_t *key) {
  if (const uint32_t s = check_key(key); s != PSS2_OK) return s;
  if (!owned(db)) return PSS2_ERR_IO;
  Bytes k = bytes_of(key);
  Writes &w = db->pending.writes;
  if (auto it = w.find(k); it != w.end()) {
    if (!it->second) return PSS2_ERR_NOT_FOUND;
    it->second.reset();
    return PSS2_OK;
  }
  if (const uint32_t s = db->backend->fetch(db, key); s != PSS2_OK) return s;
  w.emplace(std::move(k), std::nullopt);
  return PSS2_OK;
}

void note_write_status(pss2_db *db, uint32_t status) {
  if (status == PSS2_OK || status == PSS2_ERR_NOT_FOUND) return;
  if (db->pending.failure == 0) db->pending.failure = status;
}

uint32_t overlay_fetch(pss2_db *db, const pss2_desc_t *key) {
  const Writes &w = db->pending.writes;
  if (w.empty()) return db->backend->fetch(db, key);
  const auto it = w.find(bytes_of(key));
  if (it == w.end()) return db->backend->fetch(db, key);
  if (!it->second) return PSS2_ERR_NOT_FOUND;
  keep_value(db, it->second->data(), it->second->size());
  return PSS2_OK;
}

uint32_t overlay_move_to_key(pss2_db *db, const pss2_desc_t *key) {
  if (db->pending.writes.empty()) return db->backend->move_to_key(db, key);
  const Bytes sought = bytes_of(key);
  if (const uint32_t s = place_merged(db, sought, false); s != PSS2_OK) return s;
  return db->on_key && db->cursor == sought ? PSS2_OK : PSS2_ERR_NOT_FOUND;
}

uint32_t overlay_move_next(pss2_db *db) {
  if (db->pending.writes.empty()) return db->backend->move_next(db);
  if (!db->on_key) return PSS2_ERR_NOT_FOUND;
  const Bytes from = db->cursor;
  if (const uint32_t s = place_merged(db, from, true); s != PSS2_OK) return s;
  return db->on_key ? PSS2_OK : PSS2_ERR_NOT_FOUND;
}

// The backend's cursor may rest elsewhere than db->cursor (on the
// snapshot's next entry when a pending store came first), so a value the
// snapshot holds is looked up by key.
uint32_t overlay_value_under_cursor(pss2_db *db) {
  const Writes &w = db->pending.writes;
  if (w.empty()) return db->backend->value_under_cursor(db);
  Bytes key = db->cursor;
  if (const auto it = w.find(key); it != w.end()) {
    if (!it->second) return PSS2_ERR_NOT_FOUND;
    keep_value(db, it->second->data(), it->second->size());
    return PSS2_OK;
  }
  const pss2_desc_t d = desc_of(key);
  return db->backend->fetch(db, &d);
}

uint32_t apply_pending(pss2_db *db) {
  PendingWrites &p = db->pending;
  uint32_t s = p.failure;
  if (s == PSS2_OK && !p.writes.empty() && owned(db)) {
    s = db->backend->commit(db);
    if (s == PSS2_OK) durable_write_done();
  }
  p.clear();
  return s;
}

}  // namespace vzplat
