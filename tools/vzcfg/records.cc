// records.cc: JSON forms of the table records, by walking each record's
// catalogue row (records.h).
#include "records.h"

#include <cstring>

#include "common/catalogue_fields.h"

namespace vzcfg {

namespace {

using vztools::bytes_of;
using vztools::is_set_time;
using vztools::is_text;
using vztools::on_path;
using vztools::text_of;
using vztools::word_of;

// Key options are shown byte for byte: a field of a few bytes keeps its
// width in the hex. A larger block leaves out its trailing zero bytes.
constexpr uint32_t kWholeHexMax = 4;

// Exactly one of the two keys is written, and text_field counts on that: it refuses an object that
// gives both.
void put_text(Json *obj, const std::string &key, const char *field, size_t size) {
  if (field_is_plain_text(field, size)) {
    (*obj)[key] = field_text(field, size);
  } else {
    (*obj)[key + "_hex"] = hex_of(reinterpret_cast<const uint8_t *>(field), size, true);
  }
}

// Any field but a text (put_text).
Json value_json(const cat::Field &f, const void *rec) {
  switch (f.form) {
    case cat::Form::kSignedWord:
      return vztools::signed_word_of(rec, f);
    case cat::Form::kBytes:
    case cat::Form::kBlock:
      // A 4-byte field holding 01 02 00 00 keeps all four bytes, while an 8-byte field that starts
      // 01 02 and is zero after that shows only those two.
      return hex_of(bytes_of(rec, f), f.size, f.size > kWholeHexMax);
    case cat::Form::kByte:
      return *bytes_of(rec, f);
    default:
      return is_set_time(f) ? Json(iso_time(word_of(rec, f))) : Json(word_of(rec, f));
  }
}

void put_field(Json *obj, const cat::Field &f, const void *rec) {
  if (is_text(f)) {
    put_text(obj, f.json, text_of(rec, f), f.size);
  } else if (f.json_slot >= 0) {
    // Slot 0 replaces whatever stands under the key with an empty array, so it must come before
    // the other slots in the path; coming later, it would drop the values already pushed.
    if (f.json_slot == 0) (*obj)[f.json] = Json::array();
    (*obj)[f.json].push_back(value_json(f, rec));
  } else {
    (*obj)[f.json] = value_json(f, rec);
  }
}

// The keys an import takes: every field but set_time, a text field also
// in hex.
std::vector<std::string> import_keys(const std::vector<const cat::Field *> &fields) {
  std::vector<std::string> keys;
  for (const cat::Field *f : fields) {
    // The elements of an array share one key, so slot 0 alone adds it. As set_time is not in the
    // list, the JsonReader constructor refuses an object that has it.
    if (is_set_time(*f) || f->json_slot > 0) continue;
    keys.emplace_back(f->json);
    if (is_text(*f)) keys.push_back(std::string(f->json) + "_hex");
  }
  return keys;
}

// The array of words that fields[first..] (the elements of one key) make.
size_t read_word_array(const JsonReader &in, const Json &obj,
                       const std::vector<const cat::Field *> &fields, size_t first, void *rec) {
  // The elements must be neighbours in the path: with the same key at positions 5 to 8, first is
  // 5, n stops at 9 and count is 4.
  size_t n = first;
  while (n < fields.size() && std::strcmp(fields[n]->json, fields[first]->json) == 0) ++n;
  const char *key = fields[first]->json;
  if (!in.has(key)) return n;
  const Json &items = obj[key];
  const size_t count = n - first;
  if (!items.is_array() || items.size() != count) {
    fail_usage(in.where(key) + ": must be an array of " + std::to_string(count) + " numbers");
  }
  for (size_t i = 0; i < count; ++i) {
    // The type test comes first, so that -1 or 1.5 is refused before get could convert it.
    if (!items[i].is_number_unsigned() || items[i].get<uint64_t>() > UINT32_MAX) {
      fail_usage(in.where(key) + "[" + std::to_string(i) +
                 "]: must be a number from 0 to 4294967295");
    }
    // An item's place in the path picks its word; json_slot is not looked at here.
    vztools::set_word(rec, *fields[first + i], items[i].get<uint32_t>());
  }
  return n;
}

void read_word(const JsonReader &in, const cat::Record &row, const ImportRules &rules,
               const cat::Field &f, void *rec) {
  // The key is recognised by its address, so f must be the catalogue's own field and not a copy. A
  // missing key has to be refused here, because the fallback 0 below would look like a real key.
  if (&f == vztools::named_key(row) && !in.has(f.json)) fail_usage(in.where(f.json) + ": missing");
  const uint32_t max = &f == vztools::index_field(row) ? rules.max_index : UINT32_MAX;
  vztools::set_word(rec, f, in.u32(f.json, 0, max, 0));
}

void read_field(const JsonReader &in, const cat::Record &row, const ImportRules &rules,
                const cat::Field &f, void *rec) {
  switch (f.form) {
    case cat::Form::kLabel:
    case cat::Form::kName:
      // Only a key is required. An empty one passes only where the table's rules allow it; any
      // other text may be absent or empty.
      in.text_field(f.json, text_of(rec, f), f.size, f.key, !f.key || rules.key_may_be_empty);
      break;
    case cat::Form::kBytes:
    case cat::Form::kBlock:
      in.hex(f.json, bytes_of(rec, f), f.size);
      break;
    case cat::Form::kSignedWord:
      vztools::set_signed_word(rec, f, in.i32(f.json, 0));
      break;
    case cat::Form::kWord:
      read_word(in, row, rules, f, rec);
      break;
    case cat::Form::kByte:
      break;
  }
}

}  // namespace

Json to_json(const cat::Record &row, const void *rec, bool with_time) {
  // Starting from an object makes a record with no fields to show come out as {} and not null.
  Json obj = Json::object();
  for (const cat::Field *f : on_path(row, &cat::Field::json_at)) {
    if (with_time || !is_set_time(*f)) put_field(&obj, *f, rec);
  }
  return obj;
}

void from_json(const cat::Record &row, const ImportRules &rules, const Json &obj,
               const std::string &where, void *rec) {
  const std::vector<const cat::Field *> fields = on_path(row, &cat::Field::json_at);
  // Unknown keys are refused here, before a byte of rec is written. A fault found in a later field
  // leaves rec partly filled, so the caller must not use it after an error.
  JsonReader in(obj, where, import_keys(fields));
  for (size_t i = 0; i < fields.size();) {
    const cat::Field &f = *fields[i];
    if (f.json_slot >= 0) {
      // Moves i past the whole group, so a later slot never starts a group of its own.
      i = read_word_array(in, obj, fields, i, rec);
      continue;
    }
    if (!is_set_time(f)) read_field(in, row, rules, f, rec);
    ++i;
  }
}

std::string cell_text(const Json &value) {
  // A string is returned as it is, since dump() would put it in quotes.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) {
    std::string text;
    // An array of 1, 0 and 7 becomes "1,0,7".
    for (const Json &item : value) text += (text.empty() ? "" : ",") + cell_text(item);
    return text;
  }
  if (value.is_null()) return "-";
  return value.dump();
}

// The reader keeps a reference to obj, which must outlive it.
JsonReader::JsonReader(const Json &obj, std::string where, const std::vector<std::string> &allowed)
    : obj_(obj), where_(std::move(where)) {
  // The message uses where_, because the parameter has been moved from by now.
  if (!obj.is_object()) fail_usage(where_ + ": must be an object");
  for (const auto &item : obj.items()) {
    bool known = false;
    for (const std::string &key : allowed) known = known || item.key() == key;
    if (!known) fail_usage(where_ + ": unknown field \"" + item.key() + "\"");
  }
}

// A key with the value null counts as present, so the typed readers refuse it instead of using
// their fallback.
bool JsonReader::has(const char *key) const { return obj_.contains(key); }

void JsonReader::text_field(const char *key, char *field, size_t size, bool required,
                            bool allow_empty) const {
  const std::string hex_key = std::string(key) + "_hex";
  const bool has_hex = has(hex_key.c_str());
  if (has(key) && has_hex) fail_usage(where(key) + ": give it or " + hex_key + ", not both");
  if (!has(key) && !has_hex) {
    if (required) fail_usage(where(key) + ": missing");
    return;
  }
  if (has_hex) {
    hex(hex_key.c_str(), reinterpret_cast<uint8_t *>(field), size);
    // A key the tables look up must end within its field; other texts are
    // stored as they come.
    if (required && std::memchr(field, 0, size) == nullptr) {
      // With a size of 4, the bytes 61 62 63 64 end up here, while 61 62 63 00 pass.
      fail_usage(where(hex_key.c_str()) + ": no terminator within the field's " +
                 std::to_string(size) + " bytes");
    }
  } else {
    const Json &value = obj_[key];
    if (!value.is_string()) fail_usage(where(key) + ": must be a string");
    const std::string text = value.get<std::string>();
    // One byte is kept for the terminator: a 64-byte field has a limit of 63.
    check_text(text, size - 1, where(key), true);
    set_field_text(field, size, text);
  }
  // Looks at the stored byte, so a hex form that starts with a zero byte counts as empty too,
  // whatever follows it.
  if (!allow_empty && field[0] == '\0') fail_usage(where(key) + " must not be empty");
}

uint32_t JsonReader::u32(const char *key, uint32_t min, uint32_t max, uint32_t fallback) const {
  // The fallback is returned without being checked against min and max.
  if (!has(key)) return fallback;
  const Json &value = obj_[key];
  // Compared as 64 bits, because 4294967296 cut to 32 bits would be 0 and could pass.
  if (!value.is_number_unsigned() || value.get<uint64_t>() < min || value.get<uint64_t>() > max) {
    fail_usage(where(key) + ": must be a number from " + std::to_string(min) + " to " +
               std::to_string(max));
  }
  return value.get<uint32_t>();
}

int32_t JsonReader::i32(const char *key, int32_t fallback) const {
  if (!has(key)) return fallback;
  const Json &value = obj_[key];
  // The JSON library holds parsed non-negative integers as unsigned, and those are compared
  // unsigned: 18446744073709551615 read as int64_t would be -1 and seem to fit.
  bool fits = value.is_number_unsigned()
                  ? value.get<uint64_t>() <= INT32_MAX
                  : value.is_number_integer() && value.get<int64_t>() >= INT32_MIN &&
                        value.get<int64_t>() <= INT32_MAX;
  if (!fits) {
    fail_usage(where(key) + ": must be a number from " + std::to_string(INT32_MIN) + " to " +
               std::to_string(INT32_MAX));
  }
  return value.get<int32_t>();
}

void JsonReader::hex(const char *key, uint8_t *field, size_t size) const {
  // An absent key leaves the field's bytes as they were, which are zero in a record that came in
  // zeroed.
  if (!has(key)) return;
  const Json &value = obj_[key];
  if (!value.is_string()) fail_usage(where(key) + ": must be a string of hex digits");
  parse_hex(value.get<std::string>(), field, size, where(key));
}

}  // namespace vzcfg
