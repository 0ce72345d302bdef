// store_check_plan.cc: the repair plan (plan_repair of store_check.h) and
// the one write that makes a change of it (apply_change).
//
// The records are the truth: the plan rebuilds the label map entries and
// the global counts from them. For each table in turn (key pairs, then
// trustpoints), the records of a label stored twice that the caller chose
// not to keep are deleted, each label map entry that is malformed or names
// the wrong index is deleted and each missing one is stored; the counts
// come last, so a repair cut short is finished by the next. A label stored
// twice without a choice stays as it is, with its records shown for the
// choice. Damage to records themselves is left as it is, in plan.left.
// Every key the plan writes is built by the stored format's codec
// (format/store_keys.h); a key it deletes is the one stored.
#include <map>
#include <set>

#include "common/store_check.h"
#include "common/store_check_findings.h"
#include "common/store_check_tables.h"
#include "format/store_keys.h"
#include "vzplat/pss2.h"

namespace vztools {
namespace {

template <size_t N>
std::vector<uint8_t> bytes_of(const std::array<uint8_t, N> &a) {
  return {a.begin(), a.end()};
}

// Codes whose damage the plan mends.
bool derived(const std::string &code) {
  return code == "count" || code == "global-missing" || code == "map-missing" ||
         code == "map-dangling" || code == "map-mismatch" || code == "map-range" ||
         code == "map-malformed";
}

// The records a table keeps once the chosen duplicates are resolved, and
// the labels that stay ambiguous.
struct Resolution {
  std::vector<LabelRecord> kept;
  std::set<std::string> ambiguous;
};

Resolution resolve(const LabelTableScan &table, const LabelTableInfo &t,
                   const std::set<uint32_t> &keep, std::set<uint32_t> *used, RepairPlan *plan) {
  Resolution out;
  const auto labels = labels_of(table);
  std::set<uint32_t> dropped;
  for (const auto &[label, indexes] : labels) {
    if (indexes.size() < 2) continue;
    uint32_t chosen = 0;
    for (uint32_t i : indexes) {
      if (keep.count(i) != 0) chosen = chosen == 0 ? i : UINT32_MAX;
    }
    if (chosen == 0 || chosen == UINT32_MAX) {
      out.ambiguous.insert(label);
      Finding f = finding::duplicate_label(t.name, label, indexes);
      f.text += ": choose one with --keep-index N";
      plan->left.push_back(f);
      for (uint32_t i : indexes) {
        plan->shown.push_back(std::string(t.name) + " at index " + std::to_string(i) + ": label " +
                              shown(label));
      }
      continue;
    }
    used->insert(chosen);
    for (uint32_t i : indexes) {
      if (i == chosen) continue;
      dropped.insert(i);
      plan->changes.push_back({Change::kDelete,
                               bytes_of(vz::record_key(t.kind, i)),
                               {},
                               "delete the " + std::string(t.name) + " " + shown(label) +
                                   " at index " + std::to_string(i) + " (kept at index " +
                                   std::to_string(chosen) + ")"});
    }
  }
  for (const LabelRecord &r : table.records) {
    if (dropped.count(r.index) == 0) out.kept.push_back(r);
  }
  return out;
}

void plan_table(const Scan &s, const LabelTableInfo &t, const std::set<uint32_t> &keep,
                std::set<uint32_t> *used, RepairPlan *plan, uint32_t *count) {
  const LabelTableScan &table = table_of(s, t);
  const std::string name = t.name;
  const Resolution res = resolve(table, t, keep, used, plan);
  // Only terminated labels are mapped: at most 64 bytes, so each key built
  // below holds its label and terminator within the 65-byte field, exactly
  // as the library builds it. A record whose label fills its field is
  // damage the plan leaves, and gets no entry.
  std::map<std::string, uint32_t> expected;
  for (const LabelRecord &r : res.kept) {
    if (r.terminated && res.ambiguous.count(r.label) == 0) expected[r.label] = r.index;
  }
  std::set<std::string> mapped;
  for (const LabelMapEntry &m : table.maps) {
    if (m.well_formed && res.ambiguous.count(m.label) != 0) continue;
    if (m.well_formed) {
      auto it = expected.find(m.label);
      if (it != expected.end() && it->second == m.index) {
        mapped.insert(m.label);
        continue;
      }
    }
    plan->changes.push_back(
        {Change::kDelete,
         m.key,
         {},
         "delete the " + name + " label map entry " + shown(m.label) +
             (m.well_formed ? " (to index " + std::to_string(m.index) + ")" : " (malformed)")});
  }
  for (const auto &[label, index] : expected) {
    if (mapped.count(label) != 0) continue;
    plan->changes.push_back({Change::kStore, bytes_of(vz::label_map_key(t.kind, label.c_str())),
                             bytes_of(vz::word_value(index)),
                             "store the " + name + " label map entry " + shown(label) +
                                 " to index " + std::to_string(index)});
  }
  *count = static_cast<uint32_t>(res.kept.size());
}

}  // namespace

RepairPlan plan_repair(const Scan &s, const std::set<uint32_t> &keep) {
  RepairPlan plan;
  for (const Finding &f : find_damage(s)) {
    if (f.damage && !derived(f.code) && f.code != "duplicate-label") plan.left.push_back(f);
  }
  if (s.role == DbRole::kDebug) return plan;
  std::set<uint32_t> used;
  uint32_t counts[2] = {0, 0};
  plan_table(s, kKeyPairs, keep, &used, &plan, &counts[0]);
  plan_table(s, kTrustpoints, keep, &used, &plan, &counts[1]);
  for (uint32_t i : keep) {
    if (used.count(i) == 0) plan.left.push_back(finding::keep_index(i));
  }
  // The counts last: a repair cut short is finished by the next one.
  if (!s.global_present || !s.global_size_ok || counts[0] != s.counts[0] ||
      counts[1] != s.counts[1]) {
    plan.changes.push_back({Change::kStore, bytes_of(vz::global_key()),
                            bytes_of(vz::global_value({counts[0], counts[1]})),
                            "store the global record: " + std::to_string(counts[0]) +
                                " key pairs, " + std::to_string(counts[1]) + " trustpoints"});
  }
  return plan;
}

uint32_t apply_change(const std::string &uri, const Change &c) {
  uint32_t status = 0;
  pss2_hdl_t db = pss2_open(uri.c_str(), PSS2_OPEN_EXISTING, 0, 0, 0, &status);
  if (db == nullptr) return status;
  std::vector<uint8_t> key = c.key, value = c.value;
  pss2_desc_t k{key.data(), static_cast<uint32_t>(key.size())};
  pss2_desc_t v{value.data(), static_cast<uint32_t>(value.size())};
  status = c.kind == Change::kStore ? pss2_store(db, &k, &v) : pss2_delete(db, &k, 0);
  if (c.kind == Change::kDelete && status == PSS2_ERR_NOT_FOUND) status = 0;
  const int32_t committed = pss2_close(db);  // the close commits the change, or fails
  return status != 0 ? status : static_cast<uint32_t>(committed);
}

}  // namespace vztools
