// label_floor.cc: the greatest label at or before a GETNEXT instance (see
// label_floor.h).
#include "label_floor.h"

namespace vzsnmp {
namespace {

constexpr oid kMaxByte = 255;

LabelFloor at(std::string label) { return {LabelFloor::kAt, std::move(label)}; }

// The greatest label of length n whose first prefix.size() bytes come
// before prefix; when none does, the greatest label one byte shorter.
LabelFloor below_prefix(std::string prefix, size_t n) {
  while (!prefix.empty()) {
    const auto last = static_cast<unsigned char>(prefix.back());
    prefix.pop_back();
    if (last > 1) {
      prefix.push_back(static_cast<char>(last - 1));
      prefix.append(n - prefix.size(), '\xff');
      return at(std::move(prefix));
    }
  }
  if (n == 1) return {LabelFloor::kBeforeAll, {}};
  return at(std::string(n - 1, '\xff'));
}

}  // namespace

LabelFloor label_floor(const oid *sub, size_t len, size_t max_len) {
  if (len == 0 || sub[0] == 0) return {LabelFloor::kBeforeAll, {}};
  if (sub[0] > max_len) return {LabelFloor::kAfterAll, {}};
  const size_t n = sub[0];
  std::string label;
  for (size_t i = 1; i <= n; ++i) {
    // The instance ends inside the label, or holds a 0 that no label
    // holds: every label of length n that starts with label comes after it.
    if (i >= len || sub[i] == 0) return below_prefix(std::move(label), n);
    // Above any byte: every label of length n that starts with label comes
    // before it, the greatest with 0xff in each remaining place.
    if (sub[i] > kMaxByte) {
      label.append(n - label.size(), '\xff');
      return at(std::move(label));
    }
    label.push_back(static_cast<char>(sub[i]));
  }
  // The instance names label exactly, or label followed by more.
  return at(std::move(label));
}

bool label_of_instance(const oid *sub, size_t len, size_t max_len, std::string *label) {
  if (len == 0 || sub[0] == 0 || sub[0] > max_len || len != sub[0] + 1) return false;
  std::string text;
  for (size_t i = 1; i < len; ++i) {
    if (sub[i] == 0 || sub[i] > kMaxByte) return false;
    text.push_back(static_cast<char>(sub[i]));
  }
  *label = std::move(text);
  return true;
}

}  // namespace vzsnmp
