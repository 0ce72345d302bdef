// byte_order.h: the one place that converts 32-bit words of a record
// between host and network (big-endian) order; load_be32 and store_be32
// come from the stored format's pair (format/big_endian.h).
//
// Records are packed and many of their words are unaligned, so every access
// goes through memcpy at a byte offset. Conversions follow the host's byte
// order (htonl/ntohl semantics): on a big-endian host they change nothing.
#ifndef VZ_FRAME_BYTE_ORDER_H_
#define VZ_FRAME_BYTE_ORDER_H_

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "format/big_endian.h"

namespace vz {

// Converts the word at byte offset off between host and network order in
// place. Host to network and network to host are the same operation, so the
// call is its own inverse.
inline void convert_word_at(void *buf, size_t off) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t *>(buf) + off, sizeof v);
  v = htonl(v);
  std::memcpy(static_cast<uint8_t *>(buf) + off, &v, sizeof v);
}

inline uint32_t to_net(uint32_t v) { return htonl(v); }
inline uint32_t to_host(uint32_t v) { return ntohl(v); }

}  // namespace vz

#endif  // VZ_FRAME_BYTE_ORDER_H_
