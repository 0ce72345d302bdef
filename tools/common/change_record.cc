// change_record.cc: the fields of each recorded kind, read from network
// order, and the change record built from them. Which kinds are recorded,
// their table names and their fields (name, place, form, key role, order)
// come from the record catalogue (format/record_catalogue.h).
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
#include "format/record_catalogue.h"
#include "vererarevoziz.h"

namespace vztools {
namespace {

// Turns raw records in network order into the JSON that says who changed which entry and how. The
// catalogue rows are boiled down once into a table of kinds, and recorded_size, table_name and
// describe_change look their kind up there. describe_change builds the record: key_of names the
// entry, changes_of compares its two sides field by field, and both write values through
// put_value, where the field's form decides how the bytes are shown. Text that is not clean UTF-8
// goes out as hex under a name ending in _hex, so its bytes are not lost.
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
  uint32_t size;
  Form form;
  bool key;
};

// One catalogue row as the change record needs it; size is the whole record's length, which
// callers copy by, not the sum of the fields listed.
struct KindFields {
  uint32_t kind;
  const char *table;
  uint32_t size;
  std::vector<Field> fields;
};

namespace cat = vz::catalogue;

Form form_of(cat::Form form) {
  switch (form) {
    case cat::Form::kWord:
      return Form::kU32;
    case cat::Form::kSignedWord:
      return Form::kI32;
    case cat::Form::kLabel:
    case cat::Form::kName:
      return Form::kText;
    case cat::Form::kBytes:
    case cat::Form::kByte:
      return Form::kHex;
    // Leaves the switch for the return below, so a block, and any value without a case, is shown
    // by its length and never by its content.
    case cat::Form::kBlock:
      break;
  }
  return Form::kOpaque;
}

// The fields of a row the change record names, in the record's order
// (the key's label before its index).
std::vector<Field> recorded_fields(const cat::Record &r) {
  std::vector<const cat::Field *> named;
  for (const cat::Field &f : r.fields) {
    if (f.change_at != 0) named.push_back(&f);
  }
  // std::sort promises no order between equals, so the order of a row's fields is fixed only where
  // their change_at differs.
  std::sort(named.begin(), named.end(),
            [](const cat::Field *a, const cat::Field *b) { return a->change_at < b->change_at; });
  std::vector<Field> fields;
  for (const cat::Field *f : named) {
    fields.push_back({f->change, f->off, f->size, form_of(f->form), f->key});
  }
  return fields;
}

// Every request kind whose catalogue row names fields for the change record.
const std::vector<KindFields> &kinds() {
  // Built on first use and const from then on, which keeps the pointers that find() returns valid
  // for the life of the program.
  static const std::vector<KindFields> all = [] {
    std::vector<KindFields> out;
    for (const cat::Record &r : cat::kRecords) {
      std::vector<Field> fields = recorded_fields(r);
      if (r.request_kind != 0 && !fields.empty()) {
        out.push_back({r.request_kind, r.table, r.size, std::move(fields)});
      }
    }
    return out;
  }();
  return all;
}

const KindFields *find(uint32_t kind) {
  for (const KindFields &k : kinds()) {
    if (k.kind == kind) return &k;
  }
  return nullptr;
}

}  // namespace

// Decodes each sequence instead of only checking its shape, because overlong forms, surrogates and
// values above 0x10ffff have well-formed bytes. Empty input is valid.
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
    // The smallest code point each length may carry, indexed by len. The bytes c0 af decode to
    // 0x2f, below the 0x80 that two bytes need, so they are refused.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

// A UTF-8 continuation byte is never the first one cut off.
std::string_view utf8_head(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  // text[n] is the first byte cut off, and exists because text is longer than max. With "abc", c3,
  // a9 and max 4, text[4] is a continuation byte, so n drops to 3 and the split character goes
  // entirely.
  size_t n = max;
  while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xc0) == 0x80) --n;
  return text.substr(0, n);
}

namespace {

// Drops only the zeros at the end: 01 00 02 00 00 gives 3, and all zeros give 0.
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
      // Plain text needs a terminator inside the field, only zeros after it and valid UTF-8. The
      // five bytes 61 62 00 63 00 have len 2 but used length 4, so they go out as hex 61620063 and
      // the byte behind the terminator stays visible.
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

// Compares raw bytes over the full size, so text that differs only after its terminator still
// counts as changed.
bool same_field(const Field &f, const uint8_t *a, const uint8_t *b) {
  return std::equal(a + f.off, a + f.off + f.size, b + f.off);
}

RecordJson key_of(const KindFields &k, const uint8_t *rec) {
  RecordJson key = RecordJson::object();
  if (rec == nullptr) return key;
  for (const Field &f : k.fields) {
    if (f.key) put_value(&key, f.name, f, rec);
  }
  return key;
}

// A null side means no entry there: its "old" or "new" is left out, and fields are listed without
// a comparison.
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
    // Both lengths are given even when equal: a block whose content changed within 32 bytes shows
    // 32 and 32, and its being listed is what tells of the change.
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
  // The result of find() is used without a test, so in.kind must be one for which recorded_size()
  // is not 0.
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
  // The stored entry names itself best: as written after a set, as it was for a delete or a failed
  // write. The request's own key serves when neither side is there.
  const uint8_t *keyed = in.after != nullptr    ? in.after
                         : in.before != nullptr ? in.before
                                                : in.request;
  r["key"] = key_of(k, keyed);
  r["operation"] = in.operation;
  const std::string status = vzcfg::status_name(in.status);
  // A status without a name is printed unsigned, so -1 would read "status 4294967295".
  r["status"] =
      status.empty() ? "status " + std::to_string(static_cast<uint32_t>(in.status)) : status;
  r["status_value"] = in.status;
  // A write that failed gets an empty list, even when the old entry was read.
  r["changes"] = in.status == 0 ? changes_of(k, in.before, in.after) : RecordJson::array();
  return r;
}

// A process can set its own comm, so this is a claim and not an identity. Any failure, such as a
// process already gone, gives an empty name.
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
  // Indent -1 keeps the text on one line, as a trail of one record a line needs. With replace,
  // invalid UTF-8 becomes a replacement character instead of making dump throw.
  return record.dump(-1, ' ', false, RecordJson::error_handler_t::replace);
}

}  // namespace vztools
