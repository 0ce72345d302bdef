// pss2_strict.h: the parts of the storage service's strict mode
// (VZ_PLATFORM_STRICT=1, vzplat/settings.h) that live beside the handle.
//
// pss2.h lets a caller keep what pss2_fetch, pss2_getkey and pss2_getvalue
// hand out only until its next call on the same handle. The normal mode
// keeps that memory intact far longer, so a caller that reads it too late
// goes unnoticed; strict mode makes such a read see PLAT_STRICT_PATTERN
// bytes instead. A strict handle hands out copies in buffers of its own
// (StrictBuffers), never its cursor state or the store's pages, and a
// closed plain handle is kept aside (retire_closed_handle) so that its
// pointer is never the next open's and a call on it can be caught.
#ifndef VZPLAT_PSS2_STRICT_H_
#define VZPLAT_PSS2_STRICT_H_

#include <array>
#include <cstddef>
#include <vector>

#include "vzplat/pss2.h"

namespace vzplat {

// The copies one strict handle hands out. Each hand-out takes the next of
// a few slots in turn, so that memory handed out by an earlier call still
// reads as the pattern while the following calls hand out theirs.
class StrictBuffers {
 public:
  // A descriptor of a fresh copy of the n bytes at p (never a null pointer,
  // even for n 0), valid until poison().
  pss2_desc_t *hand_out(const void *p, size_t n);
  // Overwrites the last hand-out, its bytes, with PLAT_STRICT_PATTERN; the
  // descriptor keeps its pointer and length, so a late reader reads the
  // pattern rather than crashing on a pointer.
  void poison();
  // For a closed handle kept aside: frees every slot but the last hand-out
  // (poisoned already), which a late reader may still look at.
  void retire();

 private:
  struct Slot {
    pss2_desc_t desc{};
    std::vector<unsigned char> bytes;
  };
  std::array<Slot, 4> slots_;
  size_t next_ = 0;
  Slot *last_ = nullptr;  // the last hand-out
  bool live_ = false;     // last_ is not yet poisoned
};

// Prints "<fn>: call on a closed storage handle" and aborts.
[[noreturn]] void closed_handle_call(const char *fn);

// Keeps db, a closed plain handle, out of the allocator's reach while the
// last kQuarantine closed handles are kept; destroy frees the one that
// leaves (db itself when there is no memory to keep it). Thread safe.
// Enough to catch a call on a recently closed handle, and small enough
// (some 130 KiB) that a strict daemon's memory stays flat.
constexpr size_t kQuarantine = 256;
void retire_closed_handle(pss2_db *db, void (*destroy)(pss2_db *)) noexcept;

}  // namespace vzplat

#endif  // VZPLAT_PSS2_STRICT_H_
