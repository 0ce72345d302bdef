// catalogue_fields.h: a record's fields read and written through its row
// of the record catalogue (format/record_catalogue.h), and the fields of a
// row in the order one path lists them.
//
// The operator tool and the SNMP subagent show every table by walking its
// row rather than naming the record's members, so a field added to the
// catalogue appears in their columns, options, JSON and cells without a
// line of theirs changing. Records are packed: a word is copied out and in
// with memcpy at its offset, never reached through a reference; a text or
// byte field is reached as bytes at its offset, which any alignment allows.
#ifndef VZTOOLS_CATALOGUE_FIELDS_H_
#define VZTOOLS_CATALOGUE_FIELDS_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "format/record_catalogue.h"

namespace vztools {

namespace cat = vz::catalogue;

// A field's position on one path (&Field::json_at, &Field::column_at,
// &Field::option_at, &Field::mib_column).
using PathPosition = uint8_t cat::Field::*;

// The fields of row that path lists, in its order (array elements, which
// share a position, in their slot order).
inline std::vector<const cat::Field *> on_path(const cat::Record &row, PathPosition at) {
  std::vector<const cat::Field *> out;
  for (const cat::Field &f : row.fields) {
    if (f.*at != 0) out.push_back(&f);
  }
  std::stable_sort(out.begin(), out.end(), [at](const cat::Field *a, const cat::Field *b) {
    return a->*at != b->*at ? a->*at < b->*at : a->json_slot < b->json_slot;
  });
  return out;
}

// The field of row at position n of path, or null.
constexpr const cat::Field *at_position(const cat::Record &row, PathPosition at, unsigned n) {
  for (const cat::Field &f : row.fields) {
    if (f.*at == n) return &f;
  }
  return nullptr;
}

constexpr unsigned last_position(const cat::Record &row, PathPosition at) {
  unsigned last = 0;
  for (const cat::Field &f : row.fields) last = std::max<unsigned>(last, f.*at);
  return last;
}

// The key that names an entry (a table's LABEL, NAME, ISSUER or ID): the
// key field that is text, else the only key field. A label-keyed table
// also keys its entries by index, its word key.
constexpr const cat::Field *named_key(const cat::Record &row) {
  const cat::Field *word = nullptr;
  for (const cat::Field &f : row.fields) {
    if (f.key && !cat::is_word(f)) return &f;
    if (f.key) word = &f;
  }
  return word;
}

constexpr const cat::Field *index_field(const cat::Record &row) {
  const cat::Field *name = named_key(row);
  for (const cat::Field &f : row.fields) {
    if (f.key && &f != name) return &f;
  }
  return nullptr;
}

// The time of the entry's last SET, seconds since 1970: written by every
// SET itself, so shown but never taken in.
constexpr bool is_set_time(const cat::Field &f) { return std::string_view(f.c_name) == "set_time"; }

constexpr bool is_text(const cat::Field &f) {
  return f.form == cat::Form::kLabel || f.form == cat::Form::kName;
}

inline uint32_t word_of(const void *rec, const cat::Field &f) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t *>(rec) + f.off, sizeof v);
  return v;
}

inline int32_t signed_word_of(const void *rec, const cat::Field &f) {
  int32_t v;
  std::memcpy(&v, static_cast<const uint8_t *>(rec) + f.off, sizeof v);
  return v;
}

inline void set_word(void *rec, const cat::Field &f, uint32_t v) {
  std::memcpy(static_cast<uint8_t *>(rec) + f.off, &v, sizeof v);
}

inline void set_signed_word(void *rec, const cat::Field &f, int32_t v) {
  std::memcpy(static_cast<uint8_t *>(rec) + f.off, &v, sizeof v);
}

inline const uint8_t *bytes_of(const void *rec, const cat::Field &f) {
  return static_cast<const uint8_t *>(rec) + f.off;
}

inline uint8_t *bytes_of(void *rec, const cat::Field &f) {
  return static_cast<uint8_t *>(rec) + f.off;
}

inline const char *text_of(const void *rec, const cat::Field &f) {
  return static_cast<const char *>(rec) + f.off;
}

inline char *text_of(void *rec, const cat::Field &f) { return static_cast<char *>(rec) + f.off; }

}  // namespace vztools

#endif  // VZTOOLS_CATALOGUE_FIELDS_H_
