// label_table.h: the configuration operation of a label-keyed table
// (trustpoints, RSA key pairs), written once for both.
//
// LabelTable<Traits> is the whole of GET, GETNEXT, SET and DELETE on the
// label/index scheme of frame/label_index.h. A table supplies a traits
// struct with
//   Record        its packed record type (u32 index at 0, char[65] label at 4)
//   kScheme       key kind, most entries, count offset, not-found status
//   kCodes        its five status codes
//   kNetWords     byte offsets of the words converted to network order on
//                 entry and back on exit; kSetTimeOff, converted on exit only
//   kMessages     every trace message of the operation, kLookup those of its
//                 label lookup (argument order fixed below, checked at compile
//                 time)
// and the rules in which the tables differ:
//   refuse_set(rec)          0, or a status (traced) that refuses the SET
//   refuse_delete(label)     0, or a status (traced) that refuses the DELETE
//                            of the record whose stored label is label
//   after_set(rec)           runs after a successful SET, before the count
//                            is stored back
//   label_order_next(uri, rec)  the label-order walk operation 175 hands to.
//
// Step order of one call, in the operation frame of frame/operation.h
// (every path after the open closes the database exactly once):
//   null rec -> -1; op 175 -> the walk; a label without terminator within its
//   65 bytes -> CERT_EN_LABEL_TOO_LONG (rec untouched, nothing opened); entry
//   trace; open (failure: its status, rec untouched); SET/DELETE: fetch the
//   global record (failure: its status, rec untouched); the net words to
//   network order; the operation; the count stored back once if it changed
//   (a failure replaces the result); result trace; the net words and
//   set_time to host order; close; returning trace.
//
// Writes, in order: SET removes the map entry of the label stored at the
// index, stores the record, stores the map entry of the request's label;
// DELETE removes the map entry of the stored label, then the record. No step
// is undone when a later one fails.
//
// Thread safety: none. Calls on one database must not overlap (the count is
// read at the start of a SET or DELETE and written at its end).
#ifndef VZ_TABLES_LABEL_TABLE_H_
#define VZ_TABLES_LABEL_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>

#include "frame/byte_order.h"
#include "frame/db.h"
#include "frame/label.h"
#include "frame/label_index.h"
#include "frame/operation.h"
#include "frame/pss.h"
#include "frame/status.h"
#include "frame/trace.h"
#include "vererarevoziz.h"
#include "vzplat/pss2.h"

namespace vz {

struct LabelTableCodes {
  uint32_t not_found;
  uint32_t no_more;
  uint32_t max_configured;
  uint32_t duplicate;
  uint32_t index_invalid;
};

// Messages of a label-keyed table's operation. Arguments, in order (indexes
// in host order; "status" is printed with %d):
// The texts are fixed byte for byte (frame/trace.h).
struct LabelTableMessages {
  const char *label_too_long;               // label (bounded: %.64s)   error
  const char *entering;                     // label, index
  const char *open_error;                   // status, label            error
  const char *global_fetch_error;           // status, label            error
  const char *result;                       // label, status text
  const char *returning;                    // result, label
  const char *get_request;                  // index, label
  const char *get_no_label;                 // label                    error
  const char *get_no_index;                 // index                    error
  const char *got;                          // index, label
  const char *getnext_request;              // index, label
  const char *getnext_move2key_error;       // status, index            error
  const char *getnext_move2location_error;  // status, index            error
  const char *got_next;                     // label, index
  const char *set_request;                  // index, label
  const char *set_duplicate;                // label                    error
  const char *set_index_invalid;            // label                    error
  const char *set_find_error;               // status, label            error
  const char *set_max;                      // label                    error
  const char *set_unique_index;             // status, label            error
  const char *set_fetch_error;              // status, label            error
  const char *set_remove_map_error;         // status, label            error
  const char *set_store_error;              // status, label            error
  const char *set_add_map_error;            // status, label            error
  const char *set_done;                     // index, label
  const char *delete_request;               // index, label
  const char *delete_find_error;            // status, label            error
  const char *delete_fetch_error;           // status, label            error
  const char *delete_remove_map_error;      // status, label            error
  const char *delete_done;                  // index, label
};

// True when the conversions of fmt ("%d", "%.64s", ...) are, in order, the
// letters of want. "%%" is no conversion.
consteval bool conversions_are(const char *fmt, const char *want) {
  for (; *fmt != '\0'; ++fmt) {
    if (*fmt != '%') continue;
    ++fmt;
    if (*fmt == '%') continue;
    while (*fmt == '-' || *fmt == '.' || (*fmt >= '0' && *fmt <= '9')) ++fmt;
    if (*want == '\0' || *fmt != *want) return false;
    ++want;
  }
  return *want == '\0';
}

template <class T>
class LabelTable {
 public:
  using Record = typename T::Record;

  // The table's configuration operation (see the file comment).
  static int32_t config(const char *uri, int op, Record *rec);

  // The table's label lookup (find_label_index with the table's messages).
  static Status find(cert_en_pss_hdl_t db, const char *label, uint32_t *net_index) {
    return find_label_index(db, T::kScheme, T::kLookup, label, net_index);
  }

 private:
  static constexpr const LabelTableMessages &m = T::kMessages;
  static constexpr const LabelScheme &scheme = T::kScheme;
  static constexpr const LabelTableCodes &codes = T::kCodes;

  static_assert(conversions_are(m.label_too_long, "s"));
  static_assert(conversions_are(m.entering, "sd"));
  static_assert(conversions_are(m.open_error, "ds"));
  static_assert(conversions_are(m.global_fetch_error, "ds"));
  static_assert(conversions_are(m.result, "ss"));
  static_assert(conversions_are(m.returning, "ds"));
  static_assert(conversions_are(m.get_request, "ds"));
  static_assert(conversions_are(m.get_no_label, "s"));
  static_assert(conversions_are(m.get_no_index, "d"));
  static_assert(conversions_are(m.got, "ds"));
  static_assert(conversions_are(m.getnext_request, "ds"));
  static_assert(conversions_are(m.getnext_move2key_error, "dd"));
  static_assert(conversions_are(m.getnext_move2location_error, "dd"));
  static_assert(conversions_are(m.got_next, "sd"));
  static_assert(conversions_are(m.set_request, "ds"));
  static_assert(conversions_are(m.set_duplicate, "s"));
  static_assert(conversions_are(m.set_index_invalid, "s"));
  static_assert(conversions_are(m.set_find_error, "ds"));
  static_assert(conversions_are(m.set_max, "s"));
  static_assert(conversions_are(m.set_unique_index, "ds"));
  static_assert(conversions_are(m.set_fetch_error, "ds"));
  static_assert(conversions_are(m.set_remove_map_error, "ds"));
  static_assert(conversions_are(m.set_store_error, "ds"));
  static_assert(conversions_are(m.set_add_map_error, "ds"));
  static_assert(conversions_are(m.set_done, "ds"));
  static_assert(conversions_are(m.delete_request, "ds"));
  static_assert(conversions_are(m.delete_find_error, "ds"));
  static_assert(conversions_are(m.delete_fetch_error, "ds"));
  static_assert(conversions_are(m.delete_remove_map_error, "ds"));
  static_assert(conversions_are(m.delete_done, "ds"));
  static_assert(conversions_are(T::kLookup.entering, "s"));
  static_assert(conversions_are(T::kLookup.not_found, "s"));
  static_assert(conversions_are(T::kLookup.move2key_error, "sd"));
  static_assert(conversions_are(T::kLookup.getvalue_error, "sd"));
  static_assert(conversions_are(T::kLookup.exiting, "sd"));

  // What one call works on: its open database, the caller's record (net
  // words in network order), the record key and the held count.
  struct Call {
    Call(DbSession &s, Record &r) : session(s), rec(r) {}
    DbSession &session;
    Record &rec;
    LabelKey key;
    GlobalCount count{T::kScheme.count_off};
    cert_en_pss_hdl_t db() const { return session.handle(); }
    cert_en_pss_hdl_t *ref() { return session.ref(); }
  };

  static LabelText text(const Record &rec) { return LabelText(rec.label); }
  static int host(uint32_t net_index) { return static_cast<int>(to_host(net_index)); }
  static int num(uint32_t status) { return static_cast<int>(status); }

  static void convert_net_words(Record &rec) {
    for (size_t off : T::kNetWords) convert_word_at(&rec, off);
  }

  struct Operation;

  static Status run(int op, Call &c);
  static Status get(Call &c);
  static Status getnext(Call &c);
  static Status set(Call &c);
  static Status check_named_index(Call &c);
  static Status resolve_or_take_index(Call &c);
  static Status write_entry(Call &c);
  static Status remove(Call &c);
  static Status remove_label_map(Call &c, const char *label);
};

template <class T>
int32_t LabelTable<T>::config(const char *uri, int op, Record *rec) {
  if (rec == nullptr) return -1;
  if (op == CERT_EN_SNMP_GETNEXT_REQ) return T::label_order_next(uri, rec);
  if (!has_terminator(rec->label, CERT_EN_LABEL_SIZE)) {
    VZ_TRACE_POINT(kLevelError, m.label_too_long, rec->label);
    return to_result(CERT_EN_LABEL_TOO_LONG);
  }
  VZ_TRACE_POINT(kLevelTrace, m.entering, text(*rec).c_str(), static_cast<int>(rec->index));
  Operation operation{{}, op, *rec, {}};
  return run_operation(uri, DbSession::kConf, operation);
}

// The steps of one call in the operation frame (frame/operation.h).
template <class T>
struct LabelTable<T>::Operation : OperationSteps {
  int op;
  Record &rec;
  std::optional<Call> call;

  void open_failed(Status status) {
    VZ_TRACE_POINT(kLevelError, m.open_error, num(status), text(rec).c_str());
  }
  Status prepare(DbSession &session) {
    call.emplace(session, rec);
    if (op != CERT_EN_SET_REQ && op != CERT_EN_DELETE_REQ) return 0;
    const uint32_t status = call->count.fetch(session.handle());
    if (status != 0) {
      VZ_TRACE_POINT(kLevelError, m.global_fetch_error, num(status), text(rec).c_str());
    }
    return status;
  }
  void convert_in() { convert_net_words(rec); }
  Status step(DbSession &) {
    call->key.set_record(scheme.kind, rec.index);
    return run(op, *call);
  }
  Status finish(DbSession &session, Status result) {
    const uint32_t count_status = call->count.store_if_changed(session.handle());
    if (count_status != 0) result = count_status;
    VZ_TRACE_POINT(kLevelTrace, m.result, text(rec).c_str(), cert_en_err_to_str(result));
    convert_net_words(rec);
    convert_word_at(&rec, T::kSetTimeOff);
    return result;
  }
  void closed(Status result) {
    VZ_TRACE_POINT(kLevelTrace, m.returning, num(result), text(rec).c_str());
  }
};

template <class T>
Status LabelTable<T>::run(int op, Call &c) {
  switch (op) {
    case CERT_EN_GET_REQ:
      return get(c);
    case CERT_EN_GETNEXT_REQ:
      return getnext(c);
    case CERT_EN_SET_REQ:
      return set(c);
    case CERT_EN_DELETE_REQ:
      return remove(c);
    default:
      return 0;
  }
}

template <class T>
Status LabelTable<T>::get(Call &c) {
  Record &rec = c.rec;
  VZ_TRACE_POINT(kLevelTrace, m.get_request, host(rec.index), text(rec).c_str());
  if (rec.index == 0) {
    uint32_t found = 0;
    const uint32_t status = find(c.db(), rec.label, &found);
    if (status != 0) {
      VZ_TRACE_POINT(kLevelError, m.get_no_label, text(rec).c_str());
      return status;
    }
    c.key.set_index_net(found);
  }
  uint32_t status = 0;
  cert_en_pss2_move2key(c.ref(), c.key.desc(), &status);
  if (status == kPssNotFound) {
    VZ_TRACE_POINT(kLevelError, m.get_no_index, host(c.key.index_net()));
    return codes.not_found;
  }
  if (status != 0) return status;
  const cert_en_pss_desc_t *value = pss_getvalue(c.db(), &status);
  if (status != 0) return status;
  copy_stored_value(&rec, sizeof rec, value);
  rec.index = c.key.index_net();
  VZ_TRACE_POINT(kLevelTrace, m.got, host(rec.index), text(rec).c_str());
  return 0;
}

// Walks in key order from the record key of the request's index to the next
// record key of the table. A failed step ends the walk with its status.
template <class T>
Status LabelTable<T>::getnext(Call &c) {
  Record &rec = c.rec;
  VZ_TRACE_POINT(kLevelTrace, m.getnext_request, host(rec.index), text(rec).c_str());
  uint32_t status = 0;
  cert_en_pss_desc_t *key = cert_en_pss2_move2key(c.ref(), c.key.desc(), &status);
  if (status != 0 && status != kPssNotFound) {
    VZ_TRACE_POINT(kLevelError, m.getnext_move2key_error, num(status), host(rec.index));
    return status;
  }
  // On the not-found status the cursor already rests on the following key.
  // Only a record key of a higher index is the next one: a damaged key that
  // carries a lower or the same index (a label map key with an index, or
  // bytes after the index) sorts after the given index and would otherwise
  // be returned again and again.
  const uint32_t given = to_host(rec.index);
  bool step = status == 0;
  for (;;) {
    if (step) {
      key = cert_en_pss2_move2location(c.ref(), PSS2_LOC_NEXT, &status);
      if (status != 0 && status != kPssNotFound) {
        VZ_TRACE_POINT(kLevelError, m.getnext_move2location_error, num(status), host(rec.index));
        return status;
      }
    }
    if (key == nullptr) break;
    if (is_record_key(key, scheme.kind) && to_host(record_key_index_net(key)) > given) break;
    step = true;
  }
  if (key == nullptr) return codes.no_more;
  // The key belongs to the storage service until the next call on the handle.
  const uint32_t index = record_key_index_net(key);
  const cert_en_pss_desc_t *value = pss_getvalue(c.db(), &status);
  if (status != 0) return status;
  copy_stored_value(&rec, sizeof rec, value);
  // The key's index, not the stored one, so that the next GETNEXT always
  // moves on even from a record whose stored index is damaged.
  rec.index = index;
  VZ_TRACE_POINT(kLevelTrace, m.got_next, text(rec).c_str(), host(index));
  return 0;
}

template <class T>
Status LabelTable<T>::set(Call &c) {
  VZ_TRACE_POINT(kLevelTrace, m.set_request, host(c.rec.index), text(c.rec).c_str());
  if (const uint32_t refused = T::refuse_set(c.rec); refused != 0) return refused;
  const uint32_t status = c.rec.index != 0 ? check_named_index(c) : resolve_or_take_index(c);
  if (status != 0) return status;
  return write_entry(c);
}

// A SET that names its index: the label must not belong to another index,
// and the index must lie within the table.
template <class T>
Status LabelTable<T>::check_named_index(Call &c) {
  Record &rec = c.rec;
  uint32_t found = 0;
  const uint32_t status = find(c.db(), rec.label, &found);
  if (status == 0 && found != rec.index) {
    VZ_TRACE_POINT(kLevelError, m.set_duplicate, text(rec).c_str());
    return codes.duplicate;
  }
  // A failed lookup leaves unknown whether the label belongs elsewhere.
  if (status != 0 && status != codes.not_found) {
    VZ_TRACE_POINT(kLevelError, m.set_find_error, num(status), text(rec).c_str());
    return status;
  }
  if (to_host(rec.index) > scheme.max_entries) {
    VZ_TRACE_POINT(kLevelError, m.set_index_invalid, text(rec).c_str());
    return codes.index_invalid;
  }
  return 0;
}

// A SET with index 0: the label's own index, or else the lowest free one.
template <class T>
Status LabelTable<T>::resolve_or_take_index(Call &c) {
  Record &rec = c.rec;
  uint32_t found = 0;
  const uint32_t status = find(c.db(), rec.label, &found);
  if (status == 0) {
    c.key.set_index_net(found);
    rec.index = found;
    return 0;
  }
  if (status != codes.not_found) {
    VZ_TRACE_POINT(kLevelError, m.set_find_error, num(status), text(rec).c_str());
    return status;
  }
  if (c.count.value() >= scheme.max_entries) {
    VZ_TRACE_POINT(kLevelError, m.set_max, text(rec).c_str());
    return codes.max_configured;
  }
  const FreeIndex free = probe_free_index(c.ref(), scheme, c.key);
  if (free.status == 0) {
    VZ_TRACE_POINT(kLevelError, m.set_max, text(rec).c_str());
    return codes.max_configured;
  }
  VZ_TRACE_POINT(kLevelError, m.set_unique_index, num(free.status), text(rec).c_str());
  if (free.status != kPssNotFound) return free.status;
  rec.index = to_net(free.index);
  return 0;
}

// Stores the record at the chosen index (c.key) and its label map entry.
template <class T>
Status LabelTable<T>::write_entry(Call &c) {
  Record &rec = c.rec;
  uint32_t status = 0;
  const cert_en_pss_desc_t *old = pss_fetch(c.db(), c.key.desc(), &status);
  const bool is_new = status == kPssNotFound;
  if (is_new && c.count.value() >= scheme.max_entries) {
    VZ_TRACE_POINT(kLevelError, m.set_max, text(rec).c_str());
    return codes.max_configured;
  }
  // A record that cannot be read is never overwritten: its label's map
  // entry could not be removed and would be left pointing at this index.
  if (status != 0 && !is_new) {
    VZ_TRACE_POINT(kLevelError, m.set_fetch_error, num(status), text(rec).c_str());
    return status;
  }
  if (!is_new) {
    status = remove_label_map(c, stored_label(old).text);
    if (status != 0) {
      VZ_TRACE_POINT(kLevelError, m.set_remove_map_error, num(status), text(rec).c_str());
      return status;
    }
  }
  store_be32(&rec, T::kSetTimeOff, static_cast<uint32_t>(std::time(nullptr)));
  cert_en_pss_desc_t value{&rec, sizeof rec};
  status = pss_store(c.db(), c.key.desc(), &value);
  if (status != 0) {
    VZ_TRACE_POINT(kLevelError, m.set_store_error, num(status), text(rec).c_str());
    return status;
  }
  LabelKey map;
  map.set_label_map(scheme.kind, rec.label);
  uint32_t index = rec.index;
  cert_en_pss_desc_t index_value{&index, sizeof index};
  status = pss_store(c.db(), map.desc(), &index_value);
  if (status != 0) {
    VZ_TRACE_POINT(kLevelError, m.set_add_map_error, num(status), text(rec).c_str());
    return status;
  }
  if (is_new) c.count.add_one();
  VZ_TRACE_POINT(kLevelTrace, m.set_done, host(rec.index), text(rec).c_str());
  T::after_set(rec);
  return 0;
}

template <class T>
Status LabelTable<T>::remove(Call &c) {
  Record &rec = c.rec;
  VZ_TRACE_POINT(kLevelTrace, m.delete_request, host(rec.index), text(rec).c_str());
  uint32_t status = 0;
  if (rec.index == 0) {
    uint32_t found = 0;
    status = find(c.db(), rec.label, &found);
    if (status != 0) {
      VZ_TRACE_POINT(kLevelError, m.delete_find_error, num(status), text(rec).c_str());
      return status;
    }
    rec.index = found;
    c.key.set_index_net(found);
  }
  const cert_en_pss_desc_t *old = pss_fetch(c.db(), c.key.desc(), &status);
  if (status != 0) {
    VZ_TRACE_POINT(kLevelError, m.delete_fetch_error, num(status), text(rec).c_str());
    return status == kPssNotFound ? codes.not_found : status;
  }
  const StoredLabel stored = stored_label(old);
  if (const uint32_t refused = T::refuse_delete(stored.text); refused != 0) return refused;
  status = remove_label_map(c, stored.text);
  if (status != 0) {
    VZ_TRACE_POINT(kLevelError, m.delete_remove_map_error, num(status), text(rec).c_str());
    return status;
  }
  status = pss_delete(c.db(), c.key.desc());
  if (status == 0) c.count.remove_one();
  VZ_TRACE_POINT(kLevelTrace, m.delete_done, host(rec.index), text(rec).c_str());
  return status;
}

// Removes the map entry of label; an absent entry is no failure.
template <class T>
Status LabelTable<T>::remove_label_map(Call &c, const char *label) {
  LabelKey map;
  map.set_label_map(scheme.kind, label);
  const uint32_t status = pss_delete(c.db(), map.desc());
  return status == kPssNotFound ? 0 : status;
}

}  // namespace vz

#endif  // VZ_TABLES_LABEL_TABLE_H_
