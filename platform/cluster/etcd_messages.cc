// etcd_messages.cc: the bodies of the etcd client's calls (etcd_client.h):
// each call's request as the JSON gateway takes it (bytes in base64, 64-bit
// numbers as decimal strings) and the checked reading of its reply, in
// which the gateway leaves out every field at its zero value.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "etcd_client.h"

namespace vzplat::etcd {

namespace {

using nlohmann::json;

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string b64(const std::string &in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto *p = reinterpret_cast<const unsigned char *>(in.data());
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kB64[(v >> s) & 63];
  }
  if (i < in.size()) {
    uint32_t v = uint32_t{p[i]} << 16;
    if (i + 1 < in.size()) v |= uint32_t{p[i + 1]} << 8;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < in.size() ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

int b64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Decodes standard base64 (padding optional). False for any other text.
bool unb64(const std::string &in, std::string *out) {
  out->clear();
  size_t n = in.size();
  while (n > 0 && in[n - 1] == '=') --n;
  if (in.size() - n > 2 || n % 4 == 1) return false;
  out->reserve(n * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    const int d = b64_digit(in[i]);
    if (d < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return true;
}

// A 64-bit field: absent is 0; present, a decimal string or an integer.
bool get_int(const json &o, const char *name, int64_t *out) {
  *out = 0;
  auto it = o.find(name);
  if (it == o.end() || it->is_null()) return true;
  if (it->is_number_integer()) {
    *out = it->get<int64_t>();
    return true;
  }
  if (!it->is_string()) return false;
  const std::string &s = it->get_ref<const std::string &>();
  if (s.empty() || s.size() > 20) return false;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    const int d = s[i] - '0';
    if (v > (INT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = s[0] == '-' ? -v : v;
  return true;
}

bool get_bool(const json &o, const char *name, bool *out) {
  *out = false;
  auto it = o.find(name);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  *out = it->get<bool>();
  return true;
}

// A bytes field: absent is empty.
bool get_bytes(const json &o, const char *name, std::string *out) {
  out->clear();
  auto it = o.find(name);
  if (it == o.end() || it->is_null()) return true;
  return it->is_string() && unb64(it->get_ref<const std::string &>(), out);
}

// An object field: absent gives an empty object.
bool get_object(const json &o, const char *name, const json **out) {
  static const json kEmpty = json::object();
  auto it = o.find(name);
  if (it == o.end() || it->is_null()) {
    *out = &kEmpty;
    return true;
  }
  if (!it->is_object()) return false;
  *out = &*it;
  return true;
}

bool header_revision(const json &reply, int64_t *revision) {
  const json *header = nullptr;
  return get_object(reply, "header", &header) && get_int(*header, "revision", revision);
}

bool read_kv(const json &j, KeyValue *kv) {
  return j.is_object() && get_bytes(j, "key", &kv->key) && get_bytes(j, "value", &kv->value) &&
         get_int(j, "create_revision", &kv->create_revision) &&
         get_int(j, "mod_revision", &kv->mod_revision) && get_int(j, "version", &kv->version) &&
         get_int(j, "lease", &kv->lease);
}

bool read_range(const json &r, std::vector<KeyValue> *out, bool *more) {
  out->clear();
  if (!get_bool(r, "more", more)) return false;
  auto it = r.find("kvs");
  if (it == r.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  out->reserve(it->size());
  for (const json &e : *it) {
    KeyValue kv;
    if (!read_kv(e, &kv)) return false;
    out->push_back(std::move(kv));
  }
  return true;
}

std::string num(int64_t v) { return std::to_string(v); }

json range_request(const std::string &key, const std::string &range_end, int64_t revision,
                   int64_t limit, bool serializable) {
  json r = {{"key", b64(key)}};
  if (!range_end.empty()) r["range_end"] = b64(range_end);
  if (revision > 0) r["revision"] = num(revision);
  if (limit > 0) r["limit"] = num(limit);
  if (serializable) r["serializable"] = true;
  return r;
}

json op_request(const Op &op) {
  switch (op.kind) {
    case Op::kPut: {
      json p = {{"key", b64(op.key)}, {"value", b64(op.value)}};
      if (op.lease != 0) p["lease"] = num(op.lease);
      return {{"request_put", p}};
    }
    case Op::kDelete: {
      json d = {{"key", b64(op.key)}};
      if (!op.range_end.empty()) d["range_end"] = b64(op.range_end);
      return {{"request_delete_range", d}};
    }
    case Op::kRange:
      return {{"request_range", range_request(op.key, op.range_end, 0, op.limit, false)}};
  }
  return json::object();
}

json compare_request(const Compare &c) {
  static const char *const kTargets[] = {"CREATE", "MOD", "VERSION", "VALUE", "LEASE"};
  static const char *const kFields[] = {"create_revision", "mod_revision", "version", "value",
                                        "lease"};
  static const char *const kOps[] = {"EQUAL", "GREATER", "LESS", "NOT_EQUAL"};
  json j = {{"key", b64(c.key)}, {"target", kTargets[c.target]}, {"result", kOps[c.op]}};
  if (c.target == Compare::kValue) {
    j[kFields[c.target]] = b64(c.value);
  } else {
    j[kFields[c.target]] = num(c.number);
  }
  return j;
}

// The op replies of a txn, in order.
bool read_txn_responses(const json &reply, TxnReply *out) {
  auto it = reply.find("responses");
  if (it == reply.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const json &r : *it) {
    if (!r.is_object()) return false;
    if (auto range = r.find("response_range"); range != r.end()) {
      bool more = false;
      std::vector<KeyValue> kvs;
      if (!range->is_object() || !read_range(*range, &kvs, &more)) return false;
      out->ranges.push_back(std::move(kvs));
      out->more.push_back(more);
    } else if (auto del = r.find("response_delete_range"); del != r.end()) {
      int64_t n = 0;
      if (!del->is_object() || !get_int(*del, "deleted", &n)) return false;
      out->deleted.push_back(n);
    } else if (r.find("response_put") == r.end()) {
      return false;
    }
  }
  return true;
}

}  // namespace

namespace detail {

// Parses a reply; false (with last_error said) when it is not a JSON
// object.
bool parse_reply(const std::string &text, json *out) {
  *out = json::parse(text, nullptr, false);
  if (out->is_object()) return true;
  set_last_error("reply is not a JSON object: " + text.substr(0, 200));
  return false;
}

Result bad_reply(const char *what) {
  set_last_error(std::string("unexpected reply: ") + what);
  return Result::kBadReply;
}

}  // namespace detail

Result Client::range(const std::string &key, const std::string &range_end, int64_t revision,
                     int64_t limit, std::vector<KeyValue> *out, int64_t *revision_out, bool *more,
                     bool serializable) {
  std::string text;
  const std::string body = range_request(key, range_end, revision, limit, serializable).dump();
  if (const Result r = call("/v3/kv/range", body, false, &text); r != Result::kOk) return r;
  json reply;
  bool more_seen = false;
  int64_t rev = 0;
  if (!detail::parse_reply(text, &reply) || !header_revision(reply, &rev) ||
      !read_range(reply, out, &more_seen)) {
    return detail::bad_reply("range");
  }
  if (revision_out != nullptr) *revision_out = rev;
  if (more != nullptr) *more = more_seen;
  return Result::kOk;
}

Result Client::put(const std::string &key, const std::string &value, int64_t lease,
                   int64_t *revision) {
  json req = {{"key", b64(key)}, {"value", b64(value)}};
  if (lease != 0) req["lease"] = num(lease);
  std::string text;
  if (const Result r = call("/v3/kv/put", req.dump(), true, &text); r != Result::kOk) return r;
  json reply;
  int64_t rev = 0;
  if (!detail::parse_reply(text, &reply) || !header_revision(reply, &rev)) {
    return detail::bad_reply("put");
  }
  if (revision != nullptr) *revision = rev;
  return Result::kOk;
}

Result Client::remove(const std::string &key, const std::string &range_end, int64_t *deleted) {
  json req = {{"key", b64(key)}};
  if (!range_end.empty()) req["range_end"] = b64(range_end);
  std::string text;
  if (const Result r = call("/v3/kv/deleterange", req.dump(), true, &text); r != Result::kOk) {
    return r;
  }
  json reply;
  int64_t n = 0;
  if (!detail::parse_reply(text, &reply) || !get_int(reply, "deleted", &n)) {
    return detail::bad_reply("deleterange");
  }
  if (deleted != nullptr) *deleted = n;
  return Result::kOk;
}

Result Client::txn(const std::vector<Compare> &when, const std::vector<Op> &then,
                   const std::vector<Op> &otherwise, TxnReply *reply) {
  json req = {{"compare", json::array()}, {"success", json::array()}, {"failure", json::array()}};
  for (const Compare &c : when) req["compare"].push_back(compare_request(c));
  for (const Op &op : then) req["success"].push_back(op_request(op));
  for (const Op &op : otherwise) req["failure"].push_back(op_request(op));
  std::string text;
  if (const Result r = call("/v3/kv/txn", req.dump(), true, &text); r != Result::kOk) return r;
  json j;
  TxnReply out;
  if (!detail::parse_reply(text, &j) || !header_revision(j, &out.revision) ||
      !get_bool(j, "succeeded", &out.succeeded) || !read_txn_responses(j, &out)) {
    return detail::bad_reply("txn");
  }
  if (reply != nullptr) *reply = std::move(out);
  return Result::kOk;
}

Result Client::lease_grant(int64_t ttl_s, int64_t *id, int64_t *ttl_granted) {
  const json req = {{"TTL", num(ttl_s)}, {"ID", "0"}};
  std::string text;
  if (const Result r = call("/v3/lease/grant", req.dump(), true, &text); r != Result::kOk) {
    return r;
  }
  json j;
  int64_t got_id = 0, got_ttl = 0;
  if (!detail::parse_reply(text, &j)) return Result::kBadReply;
  if (auto it = j.find("error");
      it != j.end() && it->is_string() && !it->get<std::string>().empty()) {
    detail::set_last_error("lease grant refused: " + it->get<std::string>());
    return Result::kFailed;
  }
  if (!get_int(j, "ID", &got_id) || !get_int(j, "TTL", &got_ttl) || got_id == 0) {
    return detail::bad_reply("lease grant");
  }
  if (id != nullptr) *id = got_id;
  if (ttl_granted != nullptr) *ttl_granted = got_ttl;
  return Result::kOk;
}

// The gateway answers a one-message keepalive stream with
// {"result": {...}} (or {"error": {...}}).
Result Client::lease_keepalive(int64_t id, int64_t *ttl_left) {
  const json req = {{"ID", num(id)}};
  std::string text;
  if (const Result r = call("/v3/lease/keepalive", req.dump(), false, &text); r != Result::kOk) {
    return r;
  }
  json j;
  if (!detail::parse_reply(text, &j)) return Result::kBadReply;
  if (auto err = j.find("error"); err != j.end() && !err->is_null()) return Result::kFailed;
  const json *result = nullptr;
  int64_t ttl = 0;
  if (!get_object(j, "result", &result) || !get_int(*result, "TTL", &ttl)) {
    return detail::bad_reply("lease keepalive");
  }
  if (ttl_left != nullptr) *ttl_left = ttl < 0 ? 0 : ttl;
  return Result::kOk;
}

Result Client::lease_revoke(int64_t id) {
  const json req = {{"ID", num(id)}};
  std::string text;
  if (const Result r = call("/v3/lease/revoke", req.dump(), true, &text); r != Result::kOk) {
    return r;
  }
  json j;
  return detail::parse_reply(text, &j) ? Result::kOk : Result::kBadReply;
}

}  // namespace vzplat::etcd
