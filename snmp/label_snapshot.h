// label_snapshot.h: a label snapshot, every label of one table as the
// table's fill (label_walk.h) reads them.
//
// A snapshot is an array of fixed-size text slots (65 bytes for labels, 64
// for map and issuer names). Each slot is zero-filled and then receives one
// NUL-terminated string, so every filled slot can be read as a string
// without passing the slot.
//
// The array grows: it starts with room for the table's usual size (26
// labels, 64 names) and doubles when a fill needs more, so a table of any
// size is held whole and every entry of it can be walked to. The memory is
// kept for the next fill; a table that fits is filled without allocating
// after the first step.
//
// Invariants: count() <= the slots allocated; slots 0..count()-1 hold
// terminated strings; count() never exceeds INT32_MAX (the fills report it
// as an int).
// Thread safety: none; the walks that share a snapshot never overlap.
#ifndef VZ_SNMP_LABEL_SNAPSHOT_H_
#define VZ_SNMP_LABEL_SNAPSHOT_H_

#include <cstddef>
#include <vector>

namespace vz {

class LabelSnapshot {
 public:
  // REQUIRES: slot_size >= 1, initial_slots >= 1.
  LabelSnapshot(size_t slot_size, size_t initial_slots)
      : slot_size_(slot_size), initial_slots_(initial_slots) {}
  LabelSnapshot(const LabelSnapshot &) = delete;
  LabelSnapshot &operator=(const LabelSnapshot &) = delete;

  size_t slot_size() const { return slot_size_; }
  int count() const { return static_cast<int>(count_); }

  // Forgets every filled slot; the memory stays.
  void clear() { count_ = 0; }
  // Fills the next slot with text[0..len) and a terminator.
  // Returns false, changing nothing, when the snapshot cannot grow (no
  // memory, or count() at INT32_MAX). REQUIRES: len < slot_size().
  bool append(const char *text, size_t len);

 private:
  bool grow();

  size_t slot_size_;
  size_t initial_slots_;
  size_t count_ = 0;
  std::vector<char> slots_;  // slot i at i * slot_size_
};

}  // namespace vz

#endif  // VZ_SNMP_LABEL_SNAPSHOT_H_
