// change_key.cc: a record's key as printable text or as bytes (see
// change_key.h).
#include "change_key.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/change_record.h"
#include "common/hex.h"

namespace vzsnmp {
namespace {

const auto *bytes_of(std::string_view text) {
  return reinterpret_cast<const uint8_t *>(text.data());
}

// The whole key is tested before it is cut, so a control character beyond byte 255 still sends it
// out as bytes. At most one of the two fields is filled.
ChangeKey of_bytes(std::string_view bytes) {
  if (printable_utf8(bytes)) return {std::string(vztools::utf8_head(bytes, kMaxKeyBytes)), {}};
  return {{}, std::string(bytes.substr(0, std::min(bytes.size(), kMaxKeyBytes)))};
}

ChangeKey of_hex(const std::string &hex) {
  std::vector<uint8_t> bytes;
  // Hex that does not decode gives the empty key, not a part of one.
  if (!vztools::decode_hex(hex, &bytes)) return {};
  return of_bytes(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
}

}  // namespace

bool printable_utf8(std::string_view text) {
  if (!vztools::utf8_valid(bytes_of(text), text.size())) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, since plain char may be signed and a byte from 0x80 up would then compare below
    // 0x20.
    const auto c = static_cast<uint8_t>(text[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // U+0080..U+009F, the C1 controls, are 0xc2 0x80..0x9f.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<uint8_t>(text[i + 1]) <= 0x9f) return false;
  }
  return true;
}

ChangeKey change_key(const nlohmann::json &key) {
  if (!key.is_object()) return {};
  // The first field present decides, its plain form before its _hex form. A value that is no
  // string goes out as its JSON text, so an id of 42 becomes "42".
  for (const char *field : {"label", "name", "issuer", "id", "item"}) {
    if (const auto it = key.find(field); it != key.end()) {
      return it->is_string() ? of_bytes(it->get_ref<const std::string &>()) : of_bytes(it->dump());
    }
    const auto hex = key.find(std::string(field) + "_hex");
    if (hex != key.end() && hex->is_string()) return of_hex(hex->get<std::string>());
  }
  return {};
}

}  // namespace vzsnmp
