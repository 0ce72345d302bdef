// store_check_tables.h: the two label-keyed tables (key pairs and
// trustpoints) as the walk, the findings and the repair plan of the store
// check know them: their kind, their largest index, their record's size and
// which global count is theirs, and the questions asked of a scanned table
// (which records hold a label, which record sits at an index).
//
// Internal to the store check (store_check_walk.cc, store_check_findings.cc,
// store_check_plan.cc); it reads nothing and writes nothing.
#ifndef VZ_TOOLS_COMMON_STORE_CHECK_TABLES_H_
#define VZ_TOOLS_COMMON_STORE_CHECK_TABLES_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/store_check.h"
#include "format/store_format.h"
#include "vererarevoziz.h"

namespace vztools {

// What the check knows of each label-keyed table.
struct LabelTableInfo {
  const char *name;  // "trustpoint", "key pair"
  uint32_t kind;
  uint32_t max_entries;
  size_t value_size;
  int count_word;  // 0: key pairs, 1: trustpoints
};

inline constexpr LabelTableInfo kKeyPairs = {"key pair", vz::kKindRsaKey, vz::kMaxKeyPairs,
                                             sizeof(cert_en_rsa_keygen_conf_t), 0};
inline constexpr LabelTableInfo kTrustpoints = {
    "trustpoint", vz::kKindTrustpoint, vz::kMaxTrustpoints, sizeof(cert_en_trustpoint_conf_t), 1};

// Both records: a 32-bit index, then the label.
inline constexpr size_t kRecordLabelOff = offsetof(cert_en_trustpoint_conf_t, label);
static_assert(offsetof(cert_en_rsa_keygen_conf_t, label) == kRecordLabelOff);

inline LabelTableScan &table_of(Scan &s, const LabelTableInfo &t) {
  return t.kind == vz::kKindRsaKey ? s.keypairs : s.trustpoints;
}
inline const LabelTableScan &table_of(const Scan &s, const LabelTableInfo &t) {
  return t.kind == vz::kKindRsaKey ? s.keypairs : s.trustpoints;
}

// Indexes of the records of each terminated label, in key order.
inline std::map<std::string, std::vector<uint32_t>> labels_of(const LabelTableScan &t) {
  std::map<std::string, std::vector<uint32_t>> out;
  for (const LabelRecord &r : t.records) {
    if (r.terminated) out[r.label].push_back(r.index);
  }
  return out;
}

// The record at index, or null.
inline const LabelRecord *record_at(const LabelTableScan &t, uint32_t index) {
  for (const LabelRecord &r : t.records) {
    if (r.index == index) return &r;
  }
  return nullptr;
}

}  // namespace vztools

#endif  // VZ_TOOLS_COMMON_STORE_CHECK_TABLES_H_
