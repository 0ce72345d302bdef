// label_floor.h: where a GETNEXT instance falls among the labels a table
// can hold.
//
// A row's instance is its label's length followed by its bytes, so the
// rows in object-identifier order are the labels in label order. A manager
// may ask for the next instance after any sub-identifiers at all: a partial
// index, a length that does not match the bytes that follow, an index
// longer than any label, sub-identifiers of 0 or above 255. label_floor
// answers with the greatest label whose instance is not after the given
// one, so that the daemon's label-order step from that label ("the least
// label after it") is exactly the next row after the instance.
//
// Labels here are what the daemon can hold: 1 to max_len bytes, none of
// them 0 (the daemon keeps labels as NUL-terminated text).
#ifndef VZSNMP_LABEL_FLOOR_H_
#define VZSNMP_LABEL_FLOOR_H_

#include <cstddef>
#include <string>

#include "net_snmp.h"

namespace vzsnmp {

struct LabelFloor {
  enum Kind {
    kBeforeAll,  // no label comes at or before the instance: start at the first
    kAt,         // label is the greatest label at or before the instance
    kAfterAll,   // every label comes before the instance: no row follows
  };
  Kind kind;
  std::string label;  // kAt only
};

// REQUIRES: sub has len entries (len may be 0); 1 <= max_len.
LabelFloor label_floor(const oid *sub, size_t len, size_t max_len);

// The row label an instance names exactly, for GET: true with *label when
// sub is the length n (1..max_len) followed by n bytes of 1 to 255.
bool label_of_instance(const oid *sub, size_t len, size_t max_len, std::string *label);

}  // namespace vzsnmp

#endif  // VZSNMP_LABEL_FLOOR_H_
