// hex.cc: the shared hex encoder and decoder (hex.h).
#include "common/hex.h"

namespace vztools {
namespace {

// Spells bytes as lowercase hex and reads hex of either case back; decode_hex tests every
// character with digit_value before it converts a pair, so a failed decode leaves *out empty.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hex_of(const uint8_t *bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xf]);
  }
  return out;
}

bool decode_hex(std::string_view text, std::vector<uint8_t> *out, size_t *bad) {
  size_t unused = 0;
  // Binding to a local when the caller passes no bad lets both failure paths store the offset
  // without a null test.
  size_t &at = bad != nullptr ? *bad : unused;
  out->clear();
  out->reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); ++i) {
    if (digit_value(text[i]) < 0) {
      at = i;
      return false;
    }
  }
  if (text.size() % 2 != 0) {
    at = text.size();
    return false;
  }
  for (size_t i = 0; i < text.size(); i += 2) {
    // Both digits are 0 to 15 by now, so "a7" gives 10 << 4 | 7 = 167.
    out->push_back(static_cast<uint8_t>(digit_value(text[i]) << 4 | digit_value(text[i + 1])));
  }
  return true;
}

}  // namespace vztools
