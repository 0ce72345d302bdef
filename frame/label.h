// label.h: the one bounded check every table and walk applies to a label or
// name field before reading it as a string.
#ifndef VZ_FRAME_LABEL_H_
#define VZ_FRAME_LABEL_H_

#include <cstddef>
#include <cstring>

namespace vz {

// True when field holds a NUL terminator within its first size bytes, so it
// can be read as a string without passing the field. A 65-byte label field
// therefore holds at most 64 characters, a 64-byte name field at most 63.
inline bool has_terminator(const char *field, size_t size) {
  return std::memchr(field, '\0', size) != nullptr;
}

}  // namespace vz

#endif  // VZ_FRAME_LABEL_H_
