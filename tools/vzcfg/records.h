// records.h: the records of every table as JSON objects, both ways.
//
// One object form serves `--json` output and the export document, so what
// a script reads is what import takes. A text field is a string, except
// when its text alone would not give back the field's bytes (text that is
// not valid UTF-8, or bytes after its terminator): then it is written as
// "<name>_hex" in its place, the field's bytes in hex with the trailing
// zero bytes left out, and read back byte for byte. Binary fields are
// hex; the large carried blocks (trustpoint data, remote info, op-params
// data) leave out their trailing zero bytes. set_time is added only for output
// (with_time): an import cannot restore it, since every SET writes its own.
//
// The from_json functions check one object completely (every field known,
// of its type, within its limit) and raise a usage error that names where
// the fault is ("trustpoints[2].label: ...").
#ifndef VZCFG_RECORDS_H_
#define VZCFG_RECORDS_H_

#include <string>
#include <vector>

#include "cli.h"
#include "format/record_catalogue.h"

namespace vzcfg {

namespace cat = vz::catalogue;

// The object of a record of row: the fields its JSON path lists, in that
// order; fields sharing a key make one array.
Json to_json(const cat::Record &row, const void *rec, bool with_time);

// What a table takes on import beyond its fields' forms.
struct ImportRules {
  uint32_t max_index = 0;         // the highest index (0: the table has none)
  bool key_may_be_empty = false;  // an entry may be stored under the empty key
};

// Fills a zeroed record of row from the object at where.
void from_json(const cat::Record &row, const ImportRules &rules, const Json &obj,
               const std::string &where, void *rec);

// A JSON value as one cell of a table for people.
std::string cell_text(const Json &value);

// Reads the fields of one JSON object, refusing unknown keys up front.
class JsonReader {
 public:
  JsonReader(const Json &obj, std::string where, const std::vector<std::string> &allowed);
  bool has(const char *key) const;
  // Fills a text field from "key" or "key_hex" (one of them, not both). A
  // required field is a key: its hex form must hold a terminator.
  void text_field(const char *key, char *field, size_t size, bool required, bool allow_empty) const;
  uint32_t u32(const char *key, uint32_t min, uint32_t max, uint32_t fallback) const;
  int32_t i32(const char *key, int32_t fallback) const;
  void hex(const char *key, uint8_t *field, size_t size) const;
  std::string where(const char *key) const { return where_ + "." + key; }

 private:
  const Json &obj_;
  std::string where_;
};

}  // namespace vzcfg

#endif  // VZCFG_RECORDS_H_
