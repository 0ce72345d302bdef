// pss2_pending.h: a plain handle's writes kept until its close, and the
// handle's reads over them (pss2_pending.cc), for every backend.
//
// A configuration operation makes several writes that only mean something
// together (a record, its label map entry, the count), so a plain handle
// keeps them in memory and its close applies them in one transaction of
// its backend, or none. Its reads see them over its snapshot; other
// handles do not. Nothing is held in the backend between calls: no write
// transaction, no lock. A creating open's handle is never closed for good,
// so its writes go to the backend at once (pss2_backend.h).
#ifndef VZPLAT_PSS2_PENDING_H_
#define VZPLAT_PSS2_PENDING_H_

#include <cstdint>

#include "pss2_backend.h"
#include "vzplat/pss2.h"

#pragma GCC visibility push(hidden)

namespace vzplat {

// Keeps a store or a delete in db's pending writes. A delete looks through
// them and the snapshot: PSS2_ERR_NOT_FOUND when the key is absent from
// both. PSS2_ERR_IO for a handle inherited across fork.
uint32_t pending_store(pss2_db *db, const pss2_desc_t *key, const pss2_desc_t *value);
uint32_t pending_remove(pss2_db *db, const pss2_desc_t *key);

// Notes the status of a store or delete on db: after the first failure
// (anything but 0 and PSS2_ERR_NOT_FOUND) its close applies nothing.
void note_write_status(pss2_db *db, uint32_t status);

// The backend's reads with db's pending writes laid over the snapshot: a
// pending store shows its value, a pending delete hides the entry, and the
// cursor walks both in key order. With nothing pending, the backend's own.
uint32_t overlay_fetch(pss2_db *db, const pss2_desc_t *key);
uint32_t overlay_move_to_key(pss2_db *db, const pss2_desc_t *key);
uint32_t overlay_move_next(pss2_db *db);
uint32_t overlay_value_under_cursor(pss2_db *db);

// What a close applies: PSS2_OK when nothing is pending or the backend
// committed it all; the first failed write's status when one failed (then
// nothing is applied); otherwise the commit's status. The pending writes
// are gone afterwards, whatever the outcome. A commit counts for the crash
// point.
uint32_t apply_pending(pss2_db *db);

}  // namespace vzplat

#pragma GCC visibility pop

#endif  // VZPLAT_PSS2_PENDING_H_
