// records.cc: JSON forms of the table records.
#include "records.h"

#include <cstring>

namespace vzcfg {

namespace {

// Packed fields are copied out by value: binding a reference to one could
// be a misaligned access.
template <typename Rec>
void add_time(Json *obj, const Rec &rec, bool with_time) {
  // Without with_time the key is absent, not null. The readers below do not list set_time among
  // their fields, so an object that carries it would be refused as having an unknown field.
  if (with_time) (*obj)["set_time"] = iso_time(rec.set_time);
}

// N is deduced from the array itself, so the length cannot drift from the record's layout. Exactly
// one of the two keys is written, which matches text_field's refusal of an object that holds both.
template <size_t N>
void put_text(Json *obj, const std::string &key, const char (&field)[N]) {
  if (field_is_plain_text(field, N)) {
    (*obj)[key] = field_text(field, N);
  } else {
    (*obj)[key + "_hex"] = hex_of(reinterpret_cast<const uint8_t *>(field), N, true);
  }
}

}  // namespace

Json to_json(const cert_en_trustpoint_conf_t &rec, bool with_time) {
  Json obj;
  // The cast makes a temporary, so the JSON value is built from that and never refers to the
  // packed member.
  obj["index"] = static_cast<uint32_t>(rec.index);
  put_text(&obj, "label", rec.label);
  Json params = Json::array();
  // Written in word order and always five long, since from_json accepts no other length.
  for (size_t i = 0; i < 5; ++i) params.push_back(static_cast<uint32_t>(rec.tp_params[i]));
  obj["params"] = params;
  obj["param6"] = static_cast<uint32_t>(rec.tp_param6);
  obj["data_hex"] = hex_of(rec.tp_data, sizeof rec.tp_data, true);
  add_time(&obj, rec, with_time);
  return obj;
}

Json to_json(const cert_en_rsa_keygen_conf_t &rec, bool with_time) {
  Json obj;
  obj["index"] = static_cast<uint32_t>(rec.index);
  put_text(&obj, "label", rec.label);
  obj["key_param"] = static_cast<uint32_t>(rec.key_param);
  // Unlike the blocks passed with true, this short field keeps its trailing zero bytes: option
  // bytes 01 00 are written as 0100.
  obj["key_opts_hex"] = hex_of(rec.key_opts, sizeof rec.key_opts, false);
  add_time(&obj, rec, with_time);
  return obj;
}

Json to_json(const cert_en_filter_map_conf_t &rec, bool with_time) {
  Json obj;
  put_text(&obj, "name", rec.map_name);
  put_text(&obj, "subject", rec.subject_name);
  put_text(&obj, "email", rec.altname_email);
  put_text(&obj, "upn", rec.altname_upn);
  add_time(&obj, rec, with_time);
  return obj;
}

Json to_json(const cert_en_ssh_auth_conf_t &rec, bool with_time) {
  Json obj;
  put_text(&obj, "issuer", rec.issuer_name);
  put_text(&obj, "map1", rec.map1);
  put_text(&obj, "map2", rec.map2);
  obj["param"] = static_cast<uint32_t>(rec.iss_param);
  add_time(&obj, rec, with_time);
  return obj;
}

Json to_json(const cert_en_remote_conf_t &rec, bool with_time) {
  Json obj;
  obj["id"] = static_cast<uint32_t>(rec.remote_id);
  // Kept signed, so a negative timer survives the round trip through JsonReader::i32.
  obj["crl_timer"] = static_cast<int32_t>(rec.crl_timer);
  obj["info_hex"] = hex_of(rec.remote_info, sizeof rec.remote_info, true);
  add_time(&obj, rec, with_time);
  return obj;
}

// The flag is unnamed because no time is written for this record; both values give the same
// object.
Json to_json(const cert_en_common_op_param_t &rec, bool) {
  Json obj;
  put_text(&obj, "label", rec.label);
  obj["param1"] = static_cast<uint32_t>(rec.op_param1);
  obj["param2"] = static_cast<uint32_t>(rec.op_param2);
  obj["data1_hex"] = hex_of(rec.param_data1, sizeof rec.param_data1, true);
  obj["data2_hex"] = hex_of(rec.param_data2, sizeof rec.param_data2, true);
  return obj;
}

// Fields left out of the object keep what the caller's zeroed record holds, or take the zero
// passed as fallback. Only the label must be present, and here it must not be empty either.
void from_json(const Json &obj, const std::string &where, cert_en_trustpoint_conf_t *rec) {
  JsonReader in(obj, where, {"index", "label", "label_hex", "params", "param6", "data_hex"});
  rec->index = in.u32("index", 0, 26, 0);
  in.text_field("label", rec->label, sizeof rec->label, true, false);
  if (in.has("params")) {
    // The lookup on a const object needs a key that exists, so it stays behind the has test.
    const Json &params = obj["params"];
    if (!params.is_array() || params.size() != 5) {
      fail_usage(in.where("params") + ": must be an array of 5 numbers");
    }
    for (size_t i = 0; i < 5; ++i) {
      // Negative numbers and fractions are not unsigned and fail first. The size is compared in 64
      // bits before narrowing, since 4294967296 would otherwise be stored as 0.
      if (!params[i].is_number_unsigned() || params[i].get<uint64_t>() > UINT32_MAX) {
        fail_usage(in.where("params") + "[" + std::to_string(i) +
                   "]: must be a number from 0 to 4294967295");
      }
      // Words are stored as they pass, so an error at params[3] leaves the first three already
      // written; a record whose read failed is only partly filled.
      rec->tp_params[i] = params[i].get<uint32_t>();
    }
  }
  rec->tp_param6 = in.u32("param6", 0, UINT32_MAX, 0);
  in.hex("data_hex", rec->tp_data, sizeof rec->tp_data);
}

void from_json(const Json &obj, const std::string &where, cert_en_rsa_keygen_conf_t *rec) {
  JsonReader in(obj, where, {"index", "label", "label_hex", "key_param", "key_opts_hex"});
  rec->index = in.u32("index", 0, 16, 0);
  // The label must be given, but unlike a trustpoint's it may be empty.
  in.text_field("label", rec->label, sizeof rec->label, true, true);
  rec->key_param = in.u32("key_param", 0, UINT32_MAX, 0);
  in.hex("key_opts_hex", rec->key_opts, sizeof rec->key_opts);
}

void from_json(const Json &obj, const std::string &where, cert_en_filter_map_conf_t *rec) {
  JsonReader in(
      obj, where,
      {"name", "name_hex", "subject", "subject_hex", "email", "email_hex", "upn", "upn_hex"});
  // Only the name is required; the other three texts stay zero when absent.
  in.text_field("name", rec->map_name, sizeof rec->map_name, true, true);
  in.text_field("subject", rec->subject_name, sizeof rec->subject_name, false, true);
  in.text_field("email", rec->altname_email, sizeof rec->altname_email, false, true);
  in.text_field("upn", rec->altname_upn, sizeof rec->altname_upn, false, true);
}

void from_json(const Json &obj, const std::string &where, cert_en_ssh_auth_conf_t *rec) {
  JsonReader in(obj, where,
                {"issuer", "issuer_hex", "map1", "map1_hex", "map2", "map2_hex", "param"});
  in.text_field("issuer", rec->issuer_name, sizeof rec->issuer_name, true, true);
  in.text_field("map1", rec->map1, sizeof rec->map1, false, true);
  in.text_field("map2", rec->map2, sizeof rec->map2, false, true);
  rec->iss_param = in.u32("param", 0, UINT32_MAX, 0);
}

void from_json(const Json &obj, const std::string &where, cert_en_remote_conf_t *rec) {
  JsonReader in(obj, where, {"id", "crl_timer", "info_hex"});
  // Asked for separately because u32 would quietly turn a missing id into its fallback 0, while an
  // id of 0 that is really given is accepted.
  if (!in.has("id")) fail_usage(in.where("id") + ": missing");
  rec->remote_id = in.u32("id", 0, UINT32_MAX, 0);
  rec->crl_timer = in.i32("crl_timer", 0);
  in.hex("info_hex", rec->remote_info, sizeof rec->remote_info);
}

void from_json(const Json &obj, const std::string &where, cert_en_common_op_param_t *rec) {
  JsonReader in(obj, where, {"label", "label_hex", "param1", "param2", "data1_hex", "data2_hex"});
  in.text_field("label", rec->label, sizeof rec->label, true, true);
  rec->op_param1 = in.u32("param1", 0, UINT32_MAX, 0);
  rec->op_param2 = in.u32("param2", 0, UINT32_MAX, 0);
  in.hex("data1_hex", rec->param_data1, sizeof rec->param_data1);
  in.hex("data2_hex", rec->param_data2, sizeof rec->param_data2);
}

// Strings are returned bare because dump would put quotes around them. Arrays recurse and join
// with commas, so params of 7, 0, 0, 0, 0 become the cell 7,0,0,0,0. Numbers and the remaining
// kinds use their JSON text.
std::string cell_text(const Json &value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) {
    std::string text;
    for (const Json &item : value) text += (text.empty() ? "" : ",") + cell_text(item);
    return text;
  }
  if (value.is_null()) return "-";
  return value.dump();
}

// Keeps a reference to obj, so the object must outlive the reader. Checking all keys here means a
// misspelt field is reported before the record is touched, instead of being silently taken as
// absent.
JsonReader::JsonReader(const Json &obj, std::string where,
                       std::initializer_list<const char *> allowed)
    : obj_(obj), where_(std::move(where)) {
  // Comes before the key loop, because items() also walks arrays and would report an element's
  // position as an unknown field.
  if (!obj.is_object()) fail_usage(where_ + ": must be an object");
  for (const auto &item : obj.items()) {
    bool known = false;
    // item.key() is a std::string, so this compares characters, not pointers.
    for (const char *key : allowed) known = known || item.key() == key;
    if (!known) fail_usage(where_ + ": unknown field \"" + item.key() + "\"");
  }
}

bool JsonReader::has(const char *key) const { return obj_.contains(key); }

// The two forms are exclusive, and an absent optional field returns early with the record
// untouched, so allow_empty judges only a field that was given.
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
      fail_usage(where(hex_key.c_str()) + ": no terminator within the field's " +
                 std::to_string(size) + " bytes");
    }
  } else {
    const Json &value = obj_[key];
    if (!value.is_string()) fail_usage(where(key) + ": must be a string");
    const std::string text = value.get<std::string>();
    // One byte is held back for the terminator: a 64-byte field takes at most 63.
    check_text(text, size - 1, where(key), true);
    set_field_text(field, size, text);
  }
  // Tests the stored bytes, so it covers both forms: a hex value starting with 00 is as empty as
  // an empty string.
  if (!allow_empty && field[0] == '\0') fail_usage(where(key) + " must not be empty");
}

// The fallback is returned as it is, without being held against min and max.
uint32_t JsonReader::u32(const char *key, uint32_t min, uint32_t max, uint32_t fallback) const {
  if (!has(key)) return fallback;
  const Json &value = obj_[key];
  // The type test must come first, and the range is compared in 64 bits. With a maximum of 26, 27
  // is refused, and 4294967297 is refused too instead of narrowing to 1.
  if (!value.is_number_unsigned() || value.get<uint64_t>() < min || value.get<uint64_t>() > max) {
    fail_usage(where(key) + ": must be a number from " + std::to_string(min) + " to " +
               std::to_string(max));
  }
  return value.get<uint32_t>();
}

int32_t JsonReader::i32(const char *key, int32_t fallback) const {
  if (!has(key)) return fallback;
  const Json &value = obj_[key];
  // Unsigned values are compared as unsigned: 18446744073709551615 read as int64_t would turn into
  // -1 and pass the signed range test. Other integers are checked against both limits, and
  // fractions fail is_number_integer.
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

// An absent key leaves the field's bytes alone, so the zeros of a fresh record remain. Callers
// that need the value must test has themselves, as text_field does.
void JsonReader::hex(const char *key, uint8_t *field, size_t size) const {
  if (!has(key)) return;
  const Json &value = obj_[key];
  if (!value.is_string()) fail_usage(where(key) + ": must be a string of hex digits");
  parse_hex(value.get<std::string>(), field, size, where(key));
}

}  // namespace vzcfg
