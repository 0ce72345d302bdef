// label_index.h: the label/index scheme shared by the two label-keyed tables
// (trustpoints and RSA key pairs).
//
// Each such table of key kind K keeps, under 77-byte zero-filled keys whose
// 32-bit words are big-endian:
//   record            K, 0, index (1..max), zero        -> the table's record
//   label map entry   K, 1, 0, label (NUL, zero-fill)   -> 4 bytes: the index
// and counts its records in one word of the global configuration record
// (kind 1, 8-byte value: num_rsakey, num_trustpoint). Because the subkind
// precedes the index, a table's records follow each other in index order,
// before its label map entries.
//
// This file knows no table: the tables hand in their LabelScheme and, for the
// label lookup, their own messages. Indexes handed in and out are in network
// order ("net") unless a name says host.
//
// Thread safety: none; every function works on the caller's handle and
// buffers only.
#ifndef VZ_FRAME_LABEL_INDEX_H_
#define VZ_FRAME_LABEL_INDEX_H_

#include <cstddef>
#include <cstdint>

#include "format/store_keys.h"
#include "vererarevoziz.h"

namespace vz {

// The parameters of one label-keyed table that the scheme needs.
struct LabelScheme {
  uint32_t kind;         // key kind K
  uint32_t max_entries;  // most records; indexes run 1..max_entries
  size_t count_off;      // offset of the table's count in the global value
  uint32_t not_found;    // status of a label without map entry
};

// A 77-byte key and the descriptor that points at it. Starts zero-filled.
// Not copyable: the descriptor points into the object itself.
class LabelKey {
 public:
  LabelKey() : desc_{bytes_.data(), sizeof bytes_} {}
  LabelKey(const LabelKey &) = delete;
  LabelKey &operator=(const LabelKey &) = delete;

  cert_en_pss_desc_t *desc() { return &desc_; }
  const uint8_t *bytes() const { return bytes_.data(); }

  // The global configuration record's key: kind 1, the rest zero.
  void set_global();
  // A record key of kind with the index word set to net_index.
  void set_record(uint32_t kind, uint32_t net_index);
  // The label map key of label in kind: the label's characters up to its
  // terminator, at most 65 bytes, are copied; the rest stays zero.
  void set_label_map(uint32_t kind, const char *label);
  // The index word (bytes 8-11) exactly as it is in the key.
  uint32_t index_net() const;
  void set_index_net(uint32_t net_index);

 private:
  LabelKeyBytes bytes_{};
  cert_en_pss_desc_t desc_;
};

// True when key is a record key of kind: 77 bytes, first word kind and a
// non-zero index word. Label map entries and keys of other kinds are not.
bool is_record_key(const cert_en_pss_desc_t *key, uint32_t kind);
// The index word of a record key, as stored (net).
// REQUIRES: is_record_key(key, any kind).
uint32_t record_key_index_net(const cert_en_pss_desc_t *key);

// The label of a stored record (the field at offset 4 of the value) as a
// terminated text: its characters up to the terminator, at most 65, and
// only as far as the value reaches. A value too short for a label gives "".
struct StoredLabel {
  char text[CERT_EN_LABEL_SIZE + 1];
};
StoredLabel stored_label(const cert_en_pss_desc_t *value);

// The count of one table in the global configuration record, held in memory
// for one SET or DELETE: fetched at its start, changed in memory, stored
// back once at its end when it differs from what was fetched.
class GlobalCount {
 public:
  explicit GlobalCount(size_t count_off) : off_(count_off) {}

  // Fetches the 8-byte global value. Returns 0 or the storage status (the
  // not-found status included). A stored value shorter than 8 bytes is
  // taken with zeros after its end.
  uint32_t fetch(cert_en_pss_hdl_t db);
  // The table's count, host order.
  uint32_t value() const;
  // Counts one entry more.
  void add_one();
  // Counts one entry fewer; a count of 0 stays 0 (a count that was left
  // behind by a failed count store never wraps to 4294967295).
  void remove_one();
  bool changed() const;
  // Stores the whole 8-byte value when changed(). Returns 0 (nothing to
  // store, or stored) or the storage status.
  uint32_t store_if_changed(cert_en_pss_hdl_t db);

 private:
  size_t off_;
  uint8_t value_[kGlobalValueSize] = {};
  uint32_t fetched_ = 0;  // the count as fetched, host order
};

// Outcome of the search for the lowest free index.
struct FreeIndex {
  // The status of the probe that ended the search: the not-found status
  // when index is free; 0 when every index 1..max holds a record (index 0);
  // any other status when the probe at index failed (nothing is known about
  // that index, and it must not be stored under).
  uint32_t status;
  uint32_t index;  // host order
};

// Probes the record keys of indexes 1, 2, ... scheme.max_entries in turn
// with cert_en_pss2_move2key and stops at the first probe that does not
// find a record. On return key is the record key of the last probed index.
FreeIndex probe_free_index(cert_en_pss_hdl_t *ref, const LabelScheme &scheme, LabelKey &key);

// Messages of a table's label lookup. Arguments, in order:
// The texts are fixed byte for byte (frame/trace.h).
struct LookupMessages {
  const char *entering;        // label
  const char *not_found;       // label                 (error level)
  const char *move2key_error;  // label, status         (error level)
  const char *getvalue_error;  // label, status         (error level)
  const char *exiting;         // label, index (host)
};

// The label lookup of a table (find_cert_en_trustpoint, find_cert_en_rsakey):
// positions on the label map key of label and reads its value.
// Returns 0 with *net_index the first 4 bytes of the value exactly as stored
// (net; a value shorter than 4 bytes gives zeros after its end);
// scheme.not_found when the label has no map entry; or the storage status of
// a failed positioning or read (*net_index untouched).
// REQUIRES: label is NUL-terminated within 65 bytes.
uint32_t find_label_index(cert_en_pss_hdl_t db, const LabelScheme &scheme,
                          const LookupMessages &messages, const char *label, uint32_t *net_index);

}  // namespace vz

#endif  // VZ_FRAME_LABEL_INDEX_H_
