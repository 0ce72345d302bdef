// hex.h: bytes as lowercase hex and back, the one encoder and decoder the
// programs share: the change record's hex fields and "_hex" texts, the
// store check's lines between child and parent, and vzcfg's hex columns
// and options all spell bytes alike, so what one writes another reads.
#ifndef VZ_TOOLS_COMMON_HEX_H_
#define VZ_TOOLS_COMMON_HEX_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vztools {

// Two lowercase digits a byte, n bytes from bytes.
std::string hex_of(const uint8_t *bytes, size_t n);

// Decodes text, two hex digits (either case) a byte, into *out. False when
// a character is no hex digit (*bad, when given, is the offset of the
// first), else when the length is odd (*bad is text.size()).
bool decode_hex(std::string_view text, std::vector<uint8_t> *out, size_t *bad = nullptr);

}  // namespace vztools

#endif  // VZ_TOOLS_COMMON_HEX_H_
