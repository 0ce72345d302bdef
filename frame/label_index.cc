// label_index.cc: keys, the held global count, the lowest-free-index search
// and the label lookup of the label/index scheme (see label_index.h).
#include "frame/label_index.h"

#include <algorithm>
#include <cstring>

#include "format/store_keys.h"
#include "frame/byte_order.h"
#include "frame/label.h"
#include "frame/pss.h"
#include "frame/trace.h"

namespace vz {

// stored_label and LabelText bound labels by CERT_EN_LABEL_SIZE while the key layout has its own
// constant, so the build stops if the two ever differ.
static_assert(kKeyLabelSize == CERT_EN_LABEL_SIZE);

void LabelKey::set_global() { bytes_ = global_key(); }

void LabelKey::set_record(uint32_t kind, uint32_t net_index) {
  // record_key takes the index in host order, hence the conversion of the net index here and in
  // set_index_net.
  bytes_ = record_key(kind, to_host(net_index));
}

void LabelKey::set_label_map(uint32_t kind, const char *label) {
  bytes_ = label_map_key(kind, label);
}

// load_be32 gives the host number and to_net turns it back, so for index 5 the result holds the
// key's own bytes 00 00 00 05 in memory.
uint32_t LabelKey::index_net() const { return to_net(load_be32(bytes_.data(), kKeyIndexOff)); }

void LabelKey::set_index_net(uint32_t net_index) {
  store_be32(bytes_.data(), kKeyIndexOff, to_host(net_index));
}

bool is_record_key(const cert_en_pss_desc_t *key, uint32_t kind) {
  return key != nullptr && is_record_key_of(key->ptr, key->len, kind);
}

uint32_t record_key_index_net(const cert_en_pss_desc_t *key) {
  return to_net(load_be32(key->ptr, kKeyIndexOff));
}

StoredLabel stored_label(const cert_en_pss_desc_t *value) {
  constexpr size_t kLabelOff = 4;
  // Zero-filled and one byte longer than the most that is copied, so the text ends in a NUL even
  // when the stored field has none.
  StoredLabel out{};
  if (value == nullptr || value->ptr == nullptr || value->len <= kLabelOff) return out;
  // A damaged value of 10 bytes leaves 6 for the label, and strnlen stops there.
  const size_t avail = std::min<size_t>(value->len - kLabelOff, CERT_EN_LABEL_SIZE);
  const char *field = static_cast<const char *>(value->ptr) + kLabelOff;
  std::memcpy(out.text, field, strnlen(field, avail));
  return out;
}

uint32_t GlobalCount::fetch(cert_en_pss_hdl_t db) {
  LabelKey key;
  key.set_global();
  uint32_t status = 0;
  const cert_en_pss_desc_t *stored = pss_fetch(db, key.desc(), &status);
  if (status != 0) return status;
  copy_stored_value(value_, sizeof value_, stored);
  fetched_ = value();
  return 0;
}

uint32_t GlobalCount::value() const { return load_be32(value_, off_); }

void GlobalCount::add_one() { store_be32(value_, off_, value() + 1); }

void GlobalCount::remove_one() {
  if (value() != 0) store_be32(value_, off_, value() - 1);
}

// Compares counts rather than noting calls, so a raise followed by a lower needs no store.
bool GlobalCount::changed() const { return value() != fetched_; }

uint32_t GlobalCount::store_if_changed(cert_en_pss_hdl_t db) {
  if (!changed()) return 0;
  LabelKey key;
  key.set_global();
  // The other table's count shares these 8 bytes and goes back as fetched. Without a successful
  // fetch first it would be written as 0.
  cert_en_pss_desc_t desc{value_, sizeof value_};
  return pss_store(db, key.desc(), &desc);
}

FreeIndex probe_free_index(cert_en_pss_hdl_t *ref, const LabelScheme &scheme, LabelKey &key) {
  for (uint32_t i = 1; i <= scheme.max_entries; ++i) {
    key.set_record(scheme.kind, to_net(i));
    uint32_t status = 0;
    cert_en_pss2_move2key(ref, key.desc(), &status);
    // Not-found and a failed probe both end the search here, so the caller must see kPssNotFound
    // before using the index. With records 1, 2 and 4 stored, the probe of 3 returns
    // {kPssNotFound, 3}.
    if (status != 0) return FreeIndex{status, i};
  }
  return FreeIndex{0, 0};
}

uint32_t find_label_index(cert_en_pss_hdl_t db, const LabelScheme &scheme,
                          const LookupMessages &messages, const char *label, uint32_t *net_index) {
  VZ_TRACE_POINT(kLevelTrace, messages.entering, LabelText(label).c_str());
  LabelKey key;
  key.set_label_map(scheme.kind, label);
  uint32_t status = 0;
  cert_en_pss2_move2key(&db, key.desc(), &status);
  if (status == kPssNotFound) {
    VZ_TRACE_POINT(kLevelError, messages.not_found, LabelText(label).c_str());
    return scheme.not_found;
  }
  if (status != 0) {
    VZ_TRACE_POINT(kLevelError, messages.move2key_error, LabelText(label).c_str(),
                   static_cast<int>(status));
    return status;
  }
  // Takes no key: it reads the entry that the move above left under the cursor, so no other cursor
  // call may come between them.
  cert_en_pss_desc_t *value = pss_getvalue(db, &status);
  if (status != 0) {
    VZ_TRACE_POINT(kLevelError, messages.getvalue_error, LabelText(label).c_str(),
                   static_cast<int>(status));
    return status;
  }
  uint32_t index = 0;
  copy_stored_value(&index, sizeof index, value);
  *net_index = index;
  VZ_TRACE_POINT(kLevelTrace, messages.exiting, LabelText(label).c_str(),
                 static_cast<int>(to_host(index)));
  return 0;
}

}  // namespace vz
