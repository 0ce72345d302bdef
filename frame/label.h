// label.h: the one bounded check every table and walk applies to a label or
// name field before reading it as a string, and the one bounded text of a
// fixed field for a trace.
#ifndef VZ_FRAME_LABEL_H_
#define VZ_FRAME_LABEL_H_

#include <cstddef>
#include <cstring>

#include "vererarevoziz.h"

namespace vz {

// True when field holds a NUL terminator within its first size bytes, so it
// can be read as a string without passing the field. A 65-byte label field
// therefore holds at most 64 characters, a 64-byte name field at most 63.
inline bool has_terminator(const char *field, size_t size) {
  return std::memchr(field, '\0', size) != nullptr;
}

// A fixed text field as a terminated string for a trace: its characters up
// to the terminator, at most Max of them. Never reads more than Max bytes,
// so a field without terminator (a damaged stored record) is traced cut
// instead of read past its end. FieldText(rec.field) takes the field's whole
// size as Max.
template <size_t Max>
class FieldText {
 public:
  explicit FieldText(const char *field) {
    const size_t n = strnlen(field, Max);
    std::memcpy(text_, field, n);
    text_[n] = '\0';
  }
  const char *c_str() const { return text_; }

 private:
  char text_[Max + 1];
};
template <size_t N>
FieldText(const char (&)[N]) -> FieldText<N>;

// A label as a trace shows it: at most the 64 characters a label may hold,
// also from a 65-byte field without terminator.
using LabelText = FieldText<CERT_EN_LABEL_SIZE - 1>;

}  // namespace vz

#endif  // VZ_FRAME_LABEL_H_
