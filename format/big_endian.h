// big_endian.h: the one pair that reads and writes a 32-bit big-endian word
// at a byte offset, for the stored format and the records' network order.
//
// The bytes are assembled by shifts, so the value is the same on every host
// (host-order semantics: on a big-endian host the word's bytes and its
// memory image agree; nothing is swapped unconditionally). Offsets need no
// alignment: stored values and packed records hold words anywhere.
#ifndef VZ_FORMAT_BIG_ENDIAN_H_
#define VZ_FORMAT_BIG_ENDIAN_H_

#include <cstddef>
#include <cstdint>

namespace vz {

// The big-endian word at byte offset off of buf, as a host value.
inline uint32_t load_be32(const void *buf, size_t off) {
  const auto *p = static_cast<const uint8_t *>(buf) + off;
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// Writes the host value v as a big-endian word at byte offset off of buf.
inline void store_be32(void *buf, size_t off, uint32_t v) {
  auto *p = static_cast<uint8_t *>(buf) + off;
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace vz

#endif  // VZ_FORMAT_BIG_ENDIAN_H_
