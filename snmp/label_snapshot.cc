// label_snapshot.cc: the growable label snapshot (see label_snapshot.h).
#include "snmp/label_snapshot.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

namespace vz {

bool LabelSnapshot::grow() {
  const size_t slots = slots_.size() / slot_size_;
  const size_t max_slots = slots_.max_size() / slot_size_;
  if (slots >= max_slots) return false;
  // Comparing with half the limit keeps the doubling from passing max_slots: 26 slots become 52,
  // then 104.
  const size_t wanted =
      slots == 0 ? initial_slots_ : (slots > max_slots / 2 ? max_slots : 2 * slots);
  try {
    // A resize that throws leaves the vector unchanged, so the filled slots survive.
    slots_.resize(wanted * slot_size_);
  } catch (const std::bad_alloc &) {
    return false;
  } catch (const std::length_error &) {
    return false;
  }
  return true;
}

bool LabelSnapshot::append(const char *text, size_t len) {
  if (count_ >= static_cast<size_t>(INT32_MAX)) return false;
  if (count_ == slots_.size() / slot_size_ && !grow()) return false;
  // Computed after grow(), whose resize may move the storage.
  char *slot = slots_.data() + count_ * slot_size_;
  // Clears text left from before clear(); the zero at slot[len] becomes the terminator.
  std::memset(slot, 0, slot_size_);
  std::memcpy(slot, text, len);
  ++count_;
  return true;
}

}  // namespace vz
