// change_key.h: the key of a change record as the notification carries it.
//
// A manager reads vzrChangeKey as text and shows it, and a receiver may
// write it into a line of its own, so the text must say exactly which key
// it is and must never break a line: a key that is printable UTF-8 (the
// usual label or name) goes out as its text; any other key (a label the
// record gives as "label_hex" because it is not UTF-8, or one holding a
// newline or another control character) goes out as its bytes in
// vzrChangeKeyHex, with vzrChangeKey empty. Identifiers and items are
// numbers and go out in decimal. Pure logic, tested on its own.
#ifndef VZSNMP_CHANGE_KEY_H_
#define VZSNMP_CHANGE_KEY_H_

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vzsnmp {

inline constexpr size_t kMaxKeyBytes = 255;  // vzrChangeKey's and vzrChangeKeyHex's size

struct ChangeKey {
  std::string text;   // for vzrChangeKey: printable UTF-8 only
  std::string bytes;  // for vzrChangeKeyHex: a key that is not
  bool operator==(const ChangeKey &) const = default;
};

// Whether text is valid UTF-8 without a control character (C0, DEL, C1).
bool printable_utf8(std::string_view text);

// The key of a record's "key" object (the label, name, issuer, identifier
// or item, or its "_hex" form), at most kMaxKeyBytes bytes (cut on a
// character's boundary); empty for none.
ChangeKey change_key(const nlohmann::json &key);

}  // namespace vzsnmp

#endif  // VZSNMP_CHANGE_KEY_H_
