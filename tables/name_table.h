// name_table.h: the one frame of the key-ordered tables without index or
// count: filter maps (key kind 9), issuer maps (16) and remote store
// records (7).
//
// Each table is a traits struct (its record type, key kind, how its key is
// built, where its set_time lies, which integers it converts on entry, its
// label-order walk and its messages); name_table_config<Traits> runs the
// shared operation for it: refuse an unterminated name, hand operation 175
// to the walk, open, convert on entry, GET / GETNEXT / SET / DELETE, convert
// set_time once, close.
//
// Byte order on return, once the database was opened: the words listed in
// Traits::kEntryWords are left in network order, set_time is converted
// once from network to host order whatever the outcome.
//
// Stored values are copied into the caller's record with
// copy_stored_value (frame/pss.h): the record is zero-filled first and then receives at
// most min(stored length, record size) bytes, so neither a short nor a long
// stored value is read or written past its end.
//
// Thread safety: none; calls on one database must not overlap.
#ifndef VZ_TABLES_NAME_TABLE_H_
#define VZ_TABLES_NAME_TABLE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "format/store_keys.h"
#include "frame/byte_order.h"
#include "frame/db.h"
#include "frame/label.h"
#include "frame/operation.h"
#include "frame/pss.h"
#include "frame/status.h"
#include "frame/trace.h"
#include "vererarevoziz.h"

namespace vz {

// The fixed messages of one name-keyed table. Formats with a %d take the
// status as int32_t; the others take no argument.
// The texts are fixed byte for byte (frame/trace.h).
struct NameTableMessages {
  const char *entry;                // trace level
  const char *name_refused;         // error level
  const char *open_error;           // error level, %d
  const char *get_req;              // trace level
  const char *not_found;            // error level
  const char *getnext_req;          // trace level
  const char *move2key_error;       // error level, %d
  const char *move2location_error;  // error level, %d
  const char *store_error;          // error level, %d
  const char *delete_error;         // error level, %d
  const char *pss_close;            // error level
};

// How the key of a table is built from its record.
enum class KeyFrom {
  kName,  // kind, then the name field (64 bytes) at Traits::kNameOff
  kId,    // kind, then the 32-bit word at record offset 0 as it is
};

// What a table supplies (see filter_map.cc for a complete example):
//   using Record = ...;
//   static constexpr uint32_t kKind;         key kind
//   static constexpr size_t kKeySize;        68 or 8
//   static constexpr KeyFrom kKeyFrom;
//   static constexpr size_t kNameOff;        record offset of the name (kName only)
//   static constexpr size_t kSetTimeOff;
//   static constexpr std::array<size_t, N> kEntryWords;  left in net order
//   static constexpr bool kHasLabelWalk;     operation 175 goes to label_walk
//   static int32_t label_walk(const char *uri, Record *);  (if it has one)
//   static constexpr NameTableMessages kMsg;
//   static void trace_found(const Record &);     GET found it
//   static void trace_got_next(const Record &);  GETNEXT found it
//   static void trace_set(const Record &);       SET request
//   static void trace_set_done(const Record &);
//   static void trace_delete(const Record &);    DELETE request
// The record-dependent traces get the record with its entry words in
// network order.

namespace name_table_detail {

inline void trace_status(uint32_t level, const char *fmt, uint32_t status) {
  VZ_TRACE_POINT(level, fmt, static_cast<int32_t>(status));
}

template <typename T>
const char *name_field(const typename T::Record *rec) {
  return reinterpret_cast<const char *>(rec) + T::kNameOff;
}

// The record's key: the name's, or the remote id's as the record holds it
// (network order while the database is open).
template <typename T>
std::array<uint8_t, T::kKeySize> build_key(const typename T::Record *rec) {
  if constexpr (T::kKeyFrom == KeyFrom::kName) {
    static_assert(T::kKeySize == kNameKeySize && kKeyNameSize == CERT_EN_NAME_SIZE);
    return name_key(T::kKind, name_field<T>(rec));
  } else {
    static_assert(T::kKeySize == kIdKeySize);
    return id_key_net(T::kKind, rec);
  }
}

inline bool is_kind(const cert_en_pss_desc_t *key, uint32_t kind) {
  return key_is_kind(key->ptr, key->len, kind);
}

// A key of the table as the storage service handed it out, copied: the
// service's memory is valid only until the next call on the handle.
template <typename T>
struct KeptKey {
  std::array<uint8_t, T::kKeySize> bytes{};
  bool fits = false;  // the key has the table's key size

  explicit KeptKey(const cert_en_pss_desc_t *key) : fits(key->len == T::kKeySize) {
    if (fits) std::memcpy(bytes.data(), key->ptr, bytes.size());
  }
};

// Whether a stored record's own key is the key it is stored under. The
// next GETNEXT starts from the key of the record the last one returned, so
// a damaged entry whose record names another key would be returned again
// and again (or would skip entries): GETNEXT passes over such entries.
template <typename T>
bool leads_back(const typename T::Record &rec, const KeptKey<T> &stored_key) {
  return stored_key.fits && build_key<T>(&rec) == stored_key.bytes;
}

template <typename T>
Status get(DbSession &db, cert_en_pss_desc_t *key, typename T::Record *rec) {
  VZ_TRACE_POINT(kLevelTrace, T::kMsg.get_req);
  uint32_t status = 0;
  cert_en_pss2_move2key(db.ref(), key, &status);
  if (status == kPssNotFound) {
    VZ_TRACE_POINT(kLevelError, T::kMsg.not_found);
    return status;
  }
  if (status != 0) return status;
  const cert_en_pss_desc_t *value = pss_getvalue(db.handle(), &status);
  if (status != 0) return status;
  copy_stored_value(rec, sizeof *rec, value);
  T::trace_found(*rec);
  return 0;
}

template <typename T>
Status getnext(DbSession &db, cert_en_pss_desc_t *key, typename T::Record *rec) {
  VZ_TRACE_POINT(kLevelTrace, T::kMsg.getnext_req);
  uint32_t status = 0;
  const cert_en_pss_desc_t *cur = cert_en_pss2_move2key(db.ref(), key, &status);
  if (status != 0 && status != kPssNotFound) {
    trace_status(kLevelError, T::kMsg.move2key_error, status);
    return status;
  }
  if (status == 0) {  // the given entry exists: the next one follows it
    cur = cert_en_pss2_move2location(db.ref(), PSS2_LOC_NEXT, &status);
    if (status != 0 && status != kPssNotFound) {
      trace_status(kLevelError, T::kMsg.move2location_error, status);
      return status;
    }
  }
  // A failed skip step ends the walk like the end of the database.
  typename T::Record found;
  for (; cur != nullptr; cur = cert_en_pss2_move2location(db.ref(), PSS2_LOC_NEXT, &status)) {
    if (!is_kind(cur, T::kKind)) continue;
    const KeptKey<T> stored_key(cur);  // before the next call on the handle
    const cert_en_pss_desc_t *value = pss_getvalue(db.handle(), &status);
    if (status != 0) return status;
    copy_stored_value(&found, sizeof found, value);
    if (leads_back<T>(found, stored_key)) break;
  }
  if (cur == nullptr) return CERT_EN_NO_MORE_ENTRIES;
  std::memcpy(rec, &found, sizeof found);
  T::trace_got_next(*rec);
  return 0;
}

template <typename T>
Status set(DbSession &db, cert_en_pss_desc_t *key, typename T::Record *rec) {
  T::trace_set(*rec);
  store_be32(rec, T::kSetTimeOff, static_cast<uint32_t>(std::time(nullptr)));
  cert_en_pss_desc_t value{rec, static_cast<uint32_t>(sizeof *rec)};
  const uint32_t status = pss_store(db.handle(), key, &value);
  if (status != 0) {
    trace_status(kLevelError, T::kMsg.store_error, status);
    return status;
  }
  T::trace_set_done(*rec);
  return 0;
}

template <typename T>
Status remove(DbSession &db, cert_en_pss_desc_t *key, const typename T::Record *rec) {
  T::trace_delete(*rec);
  const uint32_t status = pss_delete(db.handle(), key);
  if (status == 0 || status == kPssNotFound) return 0;
  trace_status(kLevelError, T::kMsg.delete_error, status);
  return status;
}

template <typename T>
Status run(DbSession &db, int op, cert_en_pss_desc_t *key, typename T::Record *rec) {
  switch (op) {
    case CERT_EN_GET_REQ:
      return get<T>(db, key, rec);
    case CERT_EN_GETNEXT_REQ:
      return getnext<T>(db, key, rec);
    case CERT_EN_SET_REQ:
      return set<T>(db, key, rec);
    case CERT_EN_DELETE_REQ:
      return remove<T>(db, key, rec);
    default:
      return 0;
  }
}

// The steps of one call in the operation frame (frame/operation.h): the
// entry words to network order, the key built from the converted record,
// the table's step, set_time back to host order.
template <typename T>
struct Operation : OperationSteps {
  int op;
  typename T::Record *rec;

  void open_failed(Status status) { trace_status(kLevelError, T::kMsg.open_error, status); }
  void convert_in() {
    for (size_t off : T::kEntryWords) convert_word_at(rec, off);
  }
  Status step(DbSession &db) {
    auto key_bytes = build_key<T>(rec);
    cert_en_pss_desc_t key{key_bytes.data(), static_cast<uint32_t>(key_bytes.size())};
    return run<T>(db, op, &key, rec);
  }
  Status finish(DbSession &, Status result) {
    convert_word_at(rec, T::kSetTimeOff);
    VZ_TRACE_POINT(kLevelError, T::kMsg.pss_close);
    return result;
  }
};

}  // namespace name_table_detail

// The configuration operation of a name-keyed table.
// Returns -1 for a null record; CERT_EN_LABEL_TOO_LONG for a name with no
// terminator within its 64 bytes (checked first, for every operation code:
// nothing is opened, traced as a string or written, the record is
// untouched); for 175 what the table's label walk returns; the status of a
// failed open (record untouched); otherwise 0 or the status of the
// operation: CERT_EN_PSS_ERR_NOT_FOUND (GET of an absent key),
// CERT_EN_NO_MORE_ENTRIES (GETNEXT past the last entry of the kind), or a
// storage status. DELETE of an absent key is 0; unknown codes are 0.
template <typename T>
int32_t name_table_config(const char *uri, int op, typename T::Record *rec) {
  using namespace name_table_detail;
  static_assert(T::kSetTimeOff + 4 <= sizeof(typename T::Record));
  if (rec == nullptr) return -1;
  if constexpr (T::kKeyFrom == KeyFrom::kName) {
    if (!has_terminator(name_field<T>(rec), CERT_EN_NAME_SIZE)) {
      VZ_TRACE_POINT(kLevelError, T::kMsg.name_refused);
      return to_result(CERT_EN_LABEL_TOO_LONG);
    }
  }
  if constexpr (T::kHasLabelWalk) {
    if (op == CERT_EN_SNMP_GETNEXT_REQ) return T::label_walk(uri, rec);
  }
  VZ_TRACE_POINT(kLevelTrace, T::kMsg.entry);
  Operation<T> operation{{}, op, rec};
  return run_operation(uri, DbSession::kConf, operation);
}

}  // namespace vz

#endif  // VZ_TABLES_NAME_TABLE_H_
