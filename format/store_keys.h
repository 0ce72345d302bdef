// store_keys.h: the encoders and decoders of every stored key and of the
// word-sized and global values, on the layouts of store_format.h.
//
// Everything that writes or reads a key of the configuration or debug
// database builds it here: the library's tables and walks, the store check
// and repair, the operator tool and the fuzz targets. A key is a fixed-size
// byte array; the words in it are big-endian, and every byte a layout leaves
// unused is zero.
//
// Labels and names enter a key up to their terminator within their field
// (65 bytes for a label, 64 for a name), never further: a label that fills
// its field without a terminator is copied whole and the rest stays zero,
// so a key never holds bytes from beyond its record's field.
#ifndef VZ_FORMAT_STORE_KEYS_H_
#define VZ_FORMAT_STORE_KEYS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "format/big_endian.h"
#include "format/store_format.h"

namespace vz {

// The label field of a 77-byte key, and the name field of a 68-byte key.
constexpr size_t kKeyLabelSize = kLabelKeySize - kKeyLabelOff;   // 65
constexpr size_t kKeyNameSize = kNameKeySize - kNameKeyNameOff;  // 64
constexpr size_t kIdKeyIdOff = 4;                                // remote_id

using LabelKeyBytes = std::array<uint8_t, kLabelKeySize>;
using NameKeyBytes = std::array<uint8_t, kNameKeySize>;
using IdKeyBytes = std::array<uint8_t, kIdKeySize>;
using EnableKeyBytes = std::array<uint8_t, kEnableKeySize>;
using KindKeyBytes = std::array<uint8_t, 4>;

namespace key_detail {

// Copies text up to its terminator within field bytes.
inline void put_text(uint8_t *to, const char *text, size_t field) {
  size_t n = 0;
  while (n < field && text[n] != '\0') ++n;
  std::memcpy(to, text, n);
}

}  // namespace key_detail

// ---- Encoders --------------------------------------------------------------

// The first key of a kind: its 4-byte kind word, which sorts before every
// key of that kind. Also the whole key of the certificate-store type.
inline KindKeyBytes kind_key(uint32_t kind) {
  KindKeyBytes k{};
  store_be32(k.data(), 0, kind);
  return k;
}

inline KindKeyBytes certstore_key() { return kind_key(kKindCertstore); }

// The global record's key: kind 1, the rest zero.
inline LabelKeyBytes global_key() {
  LabelKeyBytes k{};
  store_be32(k.data(), 0, kKindGlobal);
  return k;
}

// A trustpoint's or key pair's record key: kind, subkind 0, index (host
// value; 1 to the table's limit for a record).
inline LabelKeyBytes record_key(uint32_t kind, uint32_t index) {
  LabelKeyBytes k{};
  store_be32(k.data(), 0, kind);
  store_be32(k.data(), kKeySubkindOff, kSubkindRecord);
  store_be32(k.data(), kKeyIndexOff, index);
  return k;
}

// A label map entry's key: kind, subkind 1, index 0, the label.
// REQUIRES: label points to at least kKeyLabelSize bytes or is terminated
// within them.
inline LabelKeyBytes label_map_key(uint32_t kind, const char *label) {
  LabelKeyBytes k{};
  store_be32(k.data(), 0, kind);
  store_be32(k.data(), kKeySubkindOff, kSubkindLabelMap);
  key_detail::put_text(k.data() + kKeyLabelOff, label, kKeyLabelSize);
  return k;
}

// An op-params block's key: a label map key of kind 6 for the trustpoint's
// label. REQUIRES: as label_map_key.
inline LabelKeyBytes op_param_key(const char *label) { return label_map_key(kKindOpParam, label); }

// A filter map's or issuer map's key: kind, the name. REQUIRES: name points
// to at least kKeyNameSize bytes or is terminated within them.
inline NameKeyBytes name_key(uint32_t kind, const char *name) {
  NameKeyBytes k{};
  store_be32(k.data(), 0, kind);
  key_detail::put_text(k.data() + kNameKeyNameOff, name, kKeyNameSize);
  return k;
}

// A remote record's key: kind 7, then remote_id as given. The record holds
// remote_id in network order when the key is built from it, so the id's
// four bytes are copied, not converted: id_net is the id's memory image in
// network order.
inline IdKeyBytes id_key_net(uint32_t kind, const void *id_net) {
  IdKeyBytes k{};
  store_be32(k.data(), 0, kind);
  std::memcpy(k.data() + kIdKeyIdOff, id_net, 4);
  return k;
}

// A remote record's key from a host-order id.
inline IdKeyBytes id_key(uint32_t kind, uint32_t id) {
  IdKeyBytes k{};
  store_be32(k.data(), 0, kind);
  store_be32(k.data(), kIdKeyIdOff, id);
  return k;
}

// An enable item's key: kind 10, the item number.
inline EnableKeyBytes enable_key(uint32_t item) {
  EnableKeyBytes k{};
  store_be32(k.data(), 0, kKindEnable);
  store_be32(k.data(), kEnableItemOff, item);
  return k;
}

// A word value: a label map entry's index, an enable item's value, the
// certificate-store type.
inline std::array<uint8_t, kWordValueSize> word_value(uint32_t v) {
  std::array<uint8_t, kWordValueSize> w{};
  store_be32(w.data(), 0, v);
  return w;
}

// The global record's value: the key-pair and trustpoint counts.
struct GlobalCounts {
  uint32_t keypairs;
  uint32_t trustpoints;
};

inline std::array<uint8_t, kGlobalValueSize> global_value(GlobalCounts c) {
  std::array<uint8_t, kGlobalValueSize> v{};
  store_be32(v.data(), kNumRsaKeyOff, c.keypairs);
  store_be32(v.data(), kNumTrustpointOff, c.trustpoints);
  return v;
}

// ---- Decoders --------------------------------------------------------------
// Each takes the stored bytes and their length and reads nothing past it.

// Whether a key of len bytes starts with kind's word.
inline bool key_is_kind(const void *key, size_t len, uint32_t kind) {
  return key != nullptr && len >= 4 && load_be32(key, 0) == kind;
}

// The kind word of a key of at least 4 bytes. REQUIRES: len >= 4.
inline uint32_t key_kind(const void *key) { return load_be32(key, 0); }

// A 77-byte key's words; label points into the key (kKeyLabelSize bytes,
// not necessarily terminated).
struct LabelKeyFields {
  uint32_t kind;
  uint32_t subkind;
  uint32_t index;
  const char *label;
};

// False when len is not a 77-byte key's.
inline bool decode_label_key(const void *key, size_t len, LabelKeyFields *out) {
  if (key == nullptr || len != kLabelKeySize) return false;
  out->kind = load_be32(key, 0);
  out->subkind = load_be32(key, kKeySubkindOff);
  out->index = load_be32(key, kKeyIndexOff);
  out->label = static_cast<const char *>(key) + kKeyLabelOff;
  return true;
}

// Whether a key is a record key of kind (77 bytes, non-zero index).
inline bool is_record_key_of(const void *key, size_t len, uint32_t kind) {
  LabelKeyFields f{};
  return decode_label_key(key, len, &f) && f.kind == kind && f.index != 0;
}

// The item of an enable key. REQUIRES: len >= kEnableKeySize.
inline uint32_t enable_key_item(const void *key) { return load_be32(key, kEnableItemOff); }

// The id of a remote key. REQUIRES: len >= kIdKeySize.
inline uint32_t id_key_id(const void *key) { return load_be32(key, kIdKeyIdOff); }

// The counts of a global value. REQUIRES: len >= kGlobalValueSize.
inline GlobalCounts decode_global_value(const void *value) {
  return {load_be32(value, kNumRsaKeyOff), load_be32(value, kNumTrustpointOff)};
}

}  // namespace vz

#endif  // VZ_FORMAT_STORE_KEYS_H_
