// store_format.h: the stored format of the configuration and debug
// databases, described once: key kinds, key layouts and value sizes.
//
// The library reads and writes its databases through it, and the offline
// tools (the operator tool on a database file, its check and repair) read
// them through it, so both always agree on the bytes. Nothing here depends
// on the library; the record layouts themselves are the exported structs of
// vererarevoziz.h.
//
// The first 32-bit word of every key, big-endian, names the table (the key
// kind). Every key-order walk skips keys of other kinds.
#ifndef VZ_FORMAT_STORE_FORMAT_H_
#define VZ_FORMAT_STORE_FORMAT_H_

#include <cstddef>
#include <cstdint>

namespace vz {

enum KeyKind : uint32_t {
  kKindGlobal = 1,      // global configuration record, 77-byte key
  kKindRsaKey = 2,      // RSA key pairs, 77-byte keys
  kKindTrustpoint = 3,  // trustpoints, 77-byte keys
  kKindOpParam = 6,     // common operation parameters, 77-byte keys
  kKindRemote = 7,      // remote store records, 8-byte keys
  kKindCertstore = 8,   // certificate-store type, 4-byte key
  kKindFilterMap = 9,   // filter maps, 68-byte keys
  kKindEnable = 10,     // enable items, 8-byte keys (item 0: debug database)
  kKindIssuer = 16,     // issuer maps, 68-byte keys
};

constexpr size_t kLabelKeySize = 77;     // kind, subkind, index, 65-byte label
constexpr size_t kNameKeySize = 68;      // kind, 64-byte name
constexpr size_t kIdKeySize = 8;         // kind, then a 32-bit id (remote_id)
constexpr size_t kCertstoreKeySize = 4;  // kind alone
constexpr size_t kGlobalValueSize = 8;   // num_rsakey, num_trustpoint
// One big-endian word: a label map entry's index, an enable item's value,
// the certificate-store type. Every other value is its whole record, the
// exported struct of its table.
constexpr size_t kWordValueSize = 4;

// The name of a 68-byte key starts after its kind.
constexpr size_t kNameKeyNameOff = 4;

// The most records the two label-keyed tables hold: indexes 1..max.
constexpr uint32_t kMaxKeyPairs = 16;
constexpr uint32_t kMaxTrustpoints = 26;

// Word offsets inside a 77-byte key.
constexpr size_t kKeySubkindOff = 4;  // 0 record, 1 label map entry
constexpr size_t kKeyIndexOff = 8;    // index of a record key, 0 otherwise
constexpr size_t kKeyLabelOff = 12;   // label of a label map entry

constexpr uint32_t kSubkindRecord = 0;
constexpr uint32_t kSubkindLabelMap = 1;

// An op-params key (kind 6) has the layout of a label map entry: subkind 1,
// index 0, the trustpoint's label from kKeyLabelOff; its value is the whole
// cert_en_common_op_param_t record.

// An enable item key (kind 10): the kind, then the item number.
constexpr size_t kEnableKeySize = 8;
constexpr size_t kEnableItemOff = 4;

// Offsets of the two counts in the global record's value.
constexpr size_t kNumRsaKeyOff = 0;
constexpr size_t kNumTrustpointOff = 4;

}  // namespace vz

#endif  // VZ_FORMAT_STORE_FORMAT_H_
