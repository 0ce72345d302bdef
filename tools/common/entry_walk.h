// entry_walk.h: every entry of an open database handle, in key order, as
// the offline tools read a whole database (the store check, the cluster's
// copy).
//
// walk_entries hands each entry to take(key, value) as vectors of its own,
// copied before the next call on the handle (what the storage service hands
// out is the handle's until then). take returns false to stop the walk.
// Returns 0 at the end of the database or on a stop, else the storage
// service's status. Order is the service's; a caller that must not trust it
// compares the keys itself.
#ifndef VZ_TOOLS_COMMON_ENTRY_WALK_H_
#define VZ_TOOLS_COMMON_ENTRY_WALK_H_

#include <cstdint>
#include <vector>

#include "vzplat/pss2.h"

namespace vztools {

template <typename Take>
uint32_t walk_entries(pss2_hdl_t db, Take &&take) {
  uint8_t first = 0;
  pss2_desc_t start{&first, 1};
  uint32_t status = 0;
  pss2_move2key(&db, 1, &start, &status);
  if (status != 0 && status != PSS2_ERR_NOT_FOUND) return status;
  for (bool first_key = true;; first_key = false) {
    if (!first_key) {
      pss2_move2location(&db, 1, PSS2_LOC_NEXT, &status);
      if (status == PSS2_ERR_NOT_FOUND) return 0;
      if (status != 0) return status;
    }
    const pss2_desc_t *k = pss2_getkey(db, &status);
    if (k == nullptr) return status == PSS2_ERR_NO_CURSOR ? 0 : status;
    const auto *kp = static_cast<const uint8_t *>(k->ptr);
    std::vector<uint8_t> key(kp, kp + k->len);
    const pss2_desc_t *v = pss2_getvalue(db, &status);
    if (v == nullptr) return status;
    const auto *vp = static_cast<const uint8_t *>(v->ptr);
    if (!take(std::move(key), std::vector<uint8_t>(vp, vp + v->len))) return 0;
  }
}

}  // namespace vztools

#endif  // VZ_TOOLS_COMMON_ENTRY_WALK_H_
