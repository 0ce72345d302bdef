// change_record.cc: the fields of each recorded kind, read from network
// order, and the change record built from them.
#include "common/change_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <vector>

#include "common/hex.h"
#include "common/status_names.h"
#include "format/big_endian.h"
#include "vererarevoziz.h"

namespace vztools {
namespace {

enum class Form {
  kU32,     // a number
  kI32,     // a signed number
  kText,    // a string up to its terminator, or "<name>_hex"
  kHex,     // bytes in hex, trailing zero bytes left out
  kOpaque,  // by length only: the bytes up to the last non-zero one
};

struct Field {
  const char *name;
  uint32_t off;
  uint32_t size;  // bytes of a text, hex or opaque field
  Form form;
  bool key;
};

struct KindFields {
  uint32_t kind;
  const char *table;
  uint32_t size;
  std::vector<Field> fields;
};

#define VZ_AT(rec, f) static_cast<uint32_t>(offsetof(rec, f))
#define VZ_SZ(rec, f) static_cast<uint32_t>(sizeof(rec::f))

const std::vector<KindFields> &kinds() {
  using Tp = cert_en_trustpoint_conf_t;
  using Kp = cert_en_rsa_keygen_conf_t;
  using Fm = cert_en_filter_map_conf_t;
  using Im = cert_en_ssh_auth_conf_t;
  using Rm = cert_en_remote_conf_t;
  using Op = cert_en_common_op_param_t;
  static const std::vector<KindFields> all = {
      {CERT_EN_CMI_ENABLE_INFO,
       "debug",
       sizeof(cert_en_enable_info_req_t),
       {{"item", 0, 0, Form::kU32, true}, {"value", 4, 0, Form::kU32, false}}},
      {CERT_EN_CMI_RSA_KEYGEN_CONFIG,
       "keypair",
       sizeof(Kp),
       {{"label", VZ_AT(Kp, label), VZ_SZ(Kp, label), Form::kText, true},
        {"index", VZ_AT(Kp, index), 0, Form::kU32, true},
        {"key_param", VZ_AT(Kp, key_param), 0, Form::kU32, false},
        {"key_opts", VZ_AT(Kp, key_opts), VZ_SZ(Kp, key_opts), Form::kHex, false},
        {"set_time", VZ_AT(Kp, set_time), 0, Form::kU32, false}}},
      {CERT_EN_CMI_TRUSTPOINT_CONFIG,
       "trustpoint",
       sizeof(Tp),
       {{"label", VZ_AT(Tp, label), VZ_SZ(Tp, label), Form::kText, true},
        {"index", VZ_AT(Tp, index), 0, Form::kU32, true},
        {"data", VZ_AT(Tp, tp_data), VZ_SZ(Tp, tp_data), Form::kOpaque, false},
        {"params[0]", VZ_AT(Tp, tp_params), 0, Form::kU32, false},
        {"params[1]", VZ_AT(Tp, tp_params) + 4, 0, Form::kU32, false},
        {"params[2]", VZ_AT(Tp, tp_params) + 8, 0, Form::kU32, false},
        {"params[3]", VZ_AT(Tp, tp_params) + 12, 0, Form::kU32, false},
        {"params[4]", VZ_AT(Tp, tp_params) + 16, 0, Form::kU32, false},
        {"param6", VZ_AT(Tp, tp_param6), 0, Form::kU32, false},
        {"set_time", VZ_AT(Tp, set_time), 0, Form::kU32, false}}},
      {CERT_EN_CMI_COMMON_OP_PARAM_CONFIG,
       "op-params",
       sizeof(Op),
       {{"label", VZ_AT(Op, label), VZ_SZ(Op, label), Form::kText, true},
        {"data1", VZ_AT(Op, param_data1), VZ_SZ(Op, param_data1), Form::kOpaque, false},
        {"param1", VZ_AT(Op, op_param1), 0, Form::kU32, false},
        {"param2", VZ_AT(Op, op_param2), 0, Form::kU32, false},
        {"data2", VZ_AT(Op, param_data2), VZ_SZ(Op, param_data2), Form::kOpaque, false}}},
      {CERT_EN_CMI_REMOTE_CONFIG,
       "remote",
       sizeof(Rm),
       {{"id", VZ_AT(Rm, remote_id), 0, Form::kU32, true},
        {"crl_timer", VZ_AT(Rm, crl_timer), 0, Form::kI32, false},
        {"info", VZ_AT(Rm, remote_info), VZ_SZ(Rm, remote_info), Form::kHex, false},
        {"set_time", VZ_AT(Rm, set_time), 0, Form::kU32, false}}},
      {CERT_EN_CMI_CONFIG, "store-type", sizeof(uint32_t), {{"value", 0, 0, Form::kU32, false}}},
      {CERT_EN_CMI_FILTER_MAP_CONFIG,
       "filter-map",
       sizeof(Fm),
       {{"name", VZ_AT(Fm, map_name), VZ_SZ(Fm, map_name), Form::kText, true},
        {"subject", VZ_AT(Fm, subject_name), VZ_SZ(Fm, subject_name), Form::kText, false},
        {"email", VZ_AT(Fm, altname_email), VZ_SZ(Fm, altname_email), Form::kText, false},
        {"upn", VZ_AT(Fm, altname_upn), VZ_SZ(Fm, altname_upn), Form::kText, false},
        {"set_time", VZ_AT(Fm, set_time), 0, Form::kU32, false}}},
      {CERT_EN_CMI_SSH_AUTH_CONFIG,
       "issuer-map",
       sizeof(Im),
       {{"issuer", VZ_AT(Im, issuer_name), VZ_SZ(Im, issuer_name), Form::kText, true},
        {"map1", VZ_AT(Im, map1), VZ_SZ(Im, map1), Form::kText, false},
        {"map2", VZ_AT(Im, map2), VZ_SZ(Im, map2), Form::kText, false},
        {"param", VZ_AT(Im, iss_param), 0, Form::kU32, false},
        {"set_time", VZ_AT(Im, set_time), 0, Form::kU32, false}}},
  };
  return all;
}

#undef VZ_AT
#undef VZ_SZ

const KindFields *find(uint32_t kind) {
  for (const KindFields &k : kinds()) {
    if (k.kind == kind) return &k;
  }
  return nullptr;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool utf8_valid(const uint8_t *s, size_t n) {
  for (size_t i = 0; i < n;) {
    const uint8_t c = s[i];
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

size_t used_length(const uint8_t *p, size_t n) {
  while (n > 0 && p[n - 1] == 0) --n;
  return n;
}

// Writes one field of rec into obj under name (or name + "_hex").
void put_value(RecordJson *obj, const std::string &name, const Field &f, const uint8_t *rec) {
  const uint8_t *p = rec + f.off;
  switch (f.form) {
    case Form::kU32:
      (*obj)[name] = vz::load_be32(p, 0);
      return;
    case Form::kI32:
      (*obj)[name] = static_cast<int32_t>(vz::load_be32(p, 0));
      return;
    case Form::kText: {
      size_t len = 0;
      while (len < f.size && p[len] != 0) ++len;
      const bool plain = len < f.size && used_length(p, f.size) == len && utf8_valid(p, len);
      if (plain) {
        (*obj)[name] = std::string(reinterpret_cast<const char *>(p), len);
      } else {
        (*obj)[name + "_hex"] = hex_of(p, used_length(p, f.size));
      }
      return;
    }
    case Form::kHex:
      (*obj)[name] = hex_of(p, used_length(p, f.size));
      return;
    case Form::kOpaque:
      (*obj)[name + "_length"] = used_length(p, f.size);
      return;
  }
}

bool same_field(const Field &f, const uint8_t *a, const uint8_t *b) {
  const uint32_t size = f.size == 0 ? 4 : f.size;
  return std::equal(a + f.off, a + f.off + size, b + f.off);
}

RecordJson key_of(const KindFields &k, const uint8_t *rec) {
  RecordJson key = RecordJson::object();
  if (rec == nullptr) return key;
  for (const Field &f : k.fields) {
    if (f.key) put_value(&key, f.name, f, rec);
  }
  return key;
}

RecordJson changes_of(const KindFields &k, const uint8_t *before, const uint8_t *after) {
  RecordJson changes = RecordJson::array();
  if (before == nullptr && after == nullptr) return changes;
  for (const Field &f : k.fields) {
    if (before != nullptr && after != nullptr && same_field(f, before, after)) continue;
    // A block that is absent on the side of an entry that is not there
    // says nothing.
    if (f.form == Form::kOpaque && (before == nullptr || after == nullptr) &&
        used_length((before != nullptr ? before : after) + f.off, f.size) == 0) {
      continue;
    }
    RecordJson c;
    c["field"] = f.name;
    if (f.form == Form::kOpaque) {
      c["old_length"] = before != nullptr ? used_length(before + f.off, f.size) : 0;
      c["new_length"] = after != nullptr ? used_length(after + f.off, f.size) : 0;
    } else {
      if (before != nullptr) put_value(&c, "old", f, before);
      if (after != nullptr) put_value(&c, "new", f, after);
    }
    changes.push_back(std::move(c));
  }
  return changes;
}

}  // namespace

uint32_t recorded_size(uint32_t kind) {
  const KindFields *k = find(kind);
  return k != nullptr ? k->size : 0;
}

const char *table_name(uint32_t kind) {
  const KindFields *k = find(kind);
  return k != nullptr ? k->table : "";
}

RecordJson describe_change(const char *source, const ChangePeer &peer, const ChangeInput &in) {
  const KindFields &k = *find(in.kind);
  RecordJson r;
  r["source"] = source;
  RecordJson who;
  who["uid"] = peer.uid;
  who["pid"] = peer.pid;
  const auto *name = reinterpret_cast<const uint8_t *>(peer.claimed_name.data());
  if (utf8_valid(name, peer.claimed_name.size())) {
    who["claimed_name"] = peer.claimed_name;
  } else {
    who["claimed_name_hex"] = hex_of(name, peer.claimed_name.size());
  }
  r["peer"] = who;
  r["kind"] = in.kind;
  r["table"] = k.table;
  const uint8_t *keyed = in.after != nullptr    ? in.after
                         : in.before != nullptr ? in.before
                                                : in.request;
  r["key"] = key_of(k, keyed);
  r["operation"] = in.operation;
  const std::string status = vzcfg::status_name(in.status);
  r["status"] =
      status.empty() ? "status " + std::to_string(static_cast<uint32_t>(in.status)) : status;
  r["status_value"] = in.status;
  r["changes"] = in.status == 0 ? changes_of(k, in.before, in.after) : RecordJson::array();
  return r;
}

std::string claimed_name(pid_t pid) {
  if (pid <= 0) return "";
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[64];
  const ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  if (n <= 0) return "";
  std::string name(buf, static_cast<size_t>(n));
  while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
  return name;
}

std::string record_text(const RecordJson &record) {
  return record.dump(-1, ' ', false, RecordJson::error_handler_t::replace);
}

}  // namespace vztools
