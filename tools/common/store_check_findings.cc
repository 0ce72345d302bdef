// store_check_findings.cc: the wording of every finding
// (store_check_findings.h) and the judgement of the derived data over a
// whole scan (find_damage of store_check.h): the label maps against the
// records, the counts against the records, labels stored twice and
// op-params blocks that belong to no trustpoint. Reads only the scan.
#include "common/store_check_findings.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "common/store_check_tables.h"
#include "vzplat/pss2.h"

namespace vztools {
namespace {

// Builds the one-line findings of a store check and judges a finished scan. Each finding carries a
// damage flag, a stable code and its text, and has_damage looks at the flag alone. The functions
// in namespace finding only word what a caller has established. find_damage starts from the
// findings already in the scan, then compares label maps, counts and op-params labels with the
// stored records. The codes are more than labels for output: plan_repair compares them as strings
// to decide what it mends and what it leaves.
Finding damage(std::string code, std::string text) {
  return Finding{true, std::move(code), std::move(text)};
}
Finding note(std::string code, std::string text) {
  return Finding{false, std::move(code), std::move(text)};
}

// "1", "1 and 3", "1, 3 and 4".
std::string indexes_text(const std::vector<uint32_t> &indexes) {
  std::string text;
  for (size_t i = 0; i < indexes.size(); ++i) {
    // The first-item test must precede the last-item test: a list of one index is both, and would
    // otherwise read " and 1".
    text += (i == 0 ? "" : i + 1 == indexes.size() ? " and " : ", ") + std::to_string(indexes[i]);
  }
  return text;
}

// What is wrong with one label-keyed table's maps and count. A label
// stored twice is named once, and its records are not judged against the
// maps: which of them the maps should name is the repair's choice.
void table_damage(const Scan &s, const LabelTableInfo &t, std::vector<Finding> *out) {
  const LabelTableScan &table = table_of(s, t);
  const std::string name = t.name;
  const auto labels = labels_of(table);
  for (const auto &[label, indexes] : labels) {
    if (indexes.size() > 1) out->push_back(finding::duplicate_label(t.name, label, indexes));
  }
  for (const LabelRecord &r : table.records) {
    // The terminated test comes first, so labels.at, which throws for a label it lacks, is asked
    // only for terminated ones.
    if (!r.terminated || labels.at(r.label).size() > 1) continue;
    // Label and index must both match. With "a" stored at 3 but its entry pointing to an empty
    // index 5, the record is reported here as map-missing and the entry below as map-dangling.
    const bool mapped = std::any_of(table.maps.begin(), table.maps.end(), [&](const auto &m) {
      return m.well_formed && m.label == r.label && m.index == r.index;
    });
    if (!mapped) {
      out->push_back(damage("map-missing", "the " + name + " " + shown(r.label) + " at index " +
                                               std::to_string(r.index) +
                                               " has no label map entry to it"));
    }
  }
  for (const LabelMapEntry &m : table.maps) {
    if (!m.well_formed) continue;
    const std::string what = "the " + name + " label map entry " + shown(m.label) +
                             " points to index " + std::to_string(m.index);
    // Indexes start at 1, so 0 is out of range while max_entries itself is allowed. The continue
    // keeps an entry to a single finding: range, dangling or mismatch.
    if (m.index == 0 || m.index > t.max_entries) {
      out->push_back(damage("map-range", what + ", outside 1-" + std::to_string(t.max_entries)));
      continue;
    }
    const LabelRecord *r = record_at(table, m.index);
    if (r == nullptr) {
      out->push_back(damage("map-dangling", what + ", which holds no " + name));
    } else if (!r->terminated || r->label != m.label) {
      // A record without terminator counts as a mismatch even if its label bytes equal the
      // entry's. An entry to either index of a label stored twice passes, since the record there
      // does hold that label.
      out->push_back(
          damage("map-mismatch", what + ", which holds the " + name + " " + shown(r->label)));
    }
  }
  // Without a global record there is no count to compare, and find_damage reports that absence
  // once for both tables. Every stored record counts, duplicates and unterminated ones included:
  // two records sharing a label agree with a count of 2, and the plan lowers it only when it drops
  // one.
  if (s.global_present && s.counts[t.count_word] != table.records.size()) {
    out->push_back(
        damage("count", "the " + name + " count is " + std::to_string(s.counts[t.count_word]) +
                            ", " + std::to_string(table.records.size()) + " records are stored"));
  }
}

}  // namespace

std::string shown(const std::string &s) {
  std::string out = "'";
  // The unsigned type matters for bytes from 0x80 up: as a negative char, 0xe9 would be widened to
  // ffffffe9 by the format below. The label a'b comes out as 'a\x27b'.
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '\'') {
      out += static_cast<char>(c);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    }
  }
  return out + "'";
}

std::string hex_word(uint32_t v) {
  // Ten characters and the terminator fit; 26 gives 0x0000001a.
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

namespace finding {

Finding read_without_quorum(const std::string &uri) {
  return note("no-quorum", "no quorum of the cluster answered: " + uri +
                               " was read from what a member had applied, which may be older "
                               "than the newest commit");
}

Finding unfinished_restore(const std::string &from) {
  return damage("restore-unfinished",
                "a restore " + shown(from) +
                    " did not finish: the database holds part of the backup; run vzcfg --db "
                    "repair --restore with that backup again");
}

// why goes into the line unescaped, so the caller must pass printable text.
Finding unknown_key(size_t key_size, const std::string &why) {
  return damage("unknown-key", "a key of " + std::to_string(key_size) + " bytes " + why);
}

Finding foreign_key(const std::string &beside) {
  return damage("unknown-key",
                beside.empty() ? "a key that is the database's prefix itself, no entry"
                               : "a key under the database's prefix that is no entry: the prefix, "
                                 "then " +
                                     shown(beside));
}

// got and want have the same type, so swapping them compiles and misstates the sizes.
Finding value_size(const std::string &what, size_t got, size_t want) {
  return damage("value-size", what + ": a value of " + std::to_string(got) + " bytes, " +
                                  std::to_string(want) + " expected");
}

Finding index_range(const std::string &where, uint32_t max) {
  return damage("index-range", "a " + where + ", outside 1-" + std::to_string(max));
}

Finding unterminated_label(const std::string &where) {
  return damage("unterminated", "the " + where + ": a label without terminator in its field");
}

Finding unterminated(const std::string &what, const char *field) {
  return damage("unterminated", what + ": " + field + " without terminator");
}

// plan_repair treats this code as mendable: the entry is deleted by its stored key, and stored
// anew if a kept record needs it.
Finding map_malformed(const char *table, const std::string &label) {
  return damage("map-malformed", "the " + std::string(table) + " label map entry " + shown(label) +
                                     " is malformed (label or value size)");
}

Finding name_mismatch(const std::string &what, const std::string &named) {
  return damage("name-mismatch", what + ": its value names " + shown(named));
}

Finding remote_id_mismatch(const std::string &what, uint32_t held) {
  return damage("name-mismatch", what + ": its value holds remote id " + std::to_string(held));
}

Finding key_order() { return damage("key-order", "the keys do not ascend: the walk stops"); }

// The plan's resolve calls this too and appends ": choose one with --keep-index N", so the text
// must end without punctuation.
Finding duplicate_label(const char *table, const std::string &label,
                        const std::vector<uint32_t> &indexes) {
  return damage("duplicate-label", "the " + std::string(table) + " label " + shown(label) +
                                       " is stored at indexes " + indexes_text(indexes));
}

// Also results from choosing twice for one label: with a label at 2 and 5 and both given, resolve
// settles on neither, and each index is reported unless the other table used it.
Finding keep_index(uint32_t index) {
  return damage("keep-index", "--keep-index " + std::to_string(index) +
                                  " picks no record of a label stored twice");
}

Finding no_database(const std::string &uri) {
  return note("no-database", "there is no database at " + uri + " yet");
}

Finding linked(const std::string &uri) {
  return damage("linked", "refused: " + uri +
                              " is a symbolic link or its file has more than one hard link; a "
                              "database is opened only by its one name (PSS2_ERR_LINKED)");
}

Finding unreadable(uint32_t status) {
  return damage("unreadable",
                "database damaged: the storage service reports " + status_text(status));
}

Finding unreadable_on_cluster(uint32_t status, const std::string &why) {
  return damage("unreadable", "cannot read the database on the cluster (" + status_text(status) +
                                  "): " + (why.empty() ? "no reason given" : why));
}

Finding crashed_reader(const std::string &what) {
  return damage("unreadable", crashed_reader_text(what));
}

}  // namespace finding

// Works on a copy of the scan's findings, so those come first and the scan stays unchanged. A
// debug database gets no judgement beyond them.
std::vector<Finding> find_damage(const Scan &s) {
  std::vector<Finding> out = s.findings;
  if (s.role == DbRole::kDebug) return out;
  if (!s.global_present) out.push_back(damage("global-missing", "the global record is missing"));
  table_damage(s, kKeyPairs, &out);
  table_damage(s, kTrustpoints, &out);
  std::set<std::string> trustpoints;
  // Labels of unterminated records are included, so op-params stored under such a label are not
  // called orphans.
  for (const LabelRecord &r : s.trustpoints.records) trustpoints.insert(r.label);
  for (const std::string &label : s.op_param_labels) {
    if (trustpoints.count(label) == 0) {
      // Being a note, this neither makes has_damage true nor enters the plan's list of damage
      // left.
      out.push_back(note("op-params-orphan",
                         "the op-params block " + shown(label) + " belongs to no trustpoint"));
    }
  }
  return out;
}

bool has_damage(const std::vector<Finding> &findings) {
  return std::any_of(findings.begin(), findings.end(), [](const Finding &f) { return f.damage; });
}

std::string crashed_reader_text(const std::string &what) {
  return "database damaged: reading " + what + " crashed the reader";
}

std::string status_text(uint32_t status) {
  switch (status) {
    case PSS2_ERR_INVALID:
      return "PSS2_ERR_INVALID";
    case PSS2_ERR_IO:
      return "PSS2_ERR_IO";
    case PSS2_ERR_NOT_FOUND:
      return "PSS2_ERR_NOT_FOUND";
    case PSS2_ERR_CORRUPT:
      return "PSS2_ERR_CORRUPT (not a database)";
    case PSS2_ERR_NO_DB:
      return "PSS2_ERR_NO_DB";
    case PSS2_ERR_NOMEM:
      return "PSS2_ERR_NOMEM";
    case PSS2_ERR_ACCESS:
      return "PSS2_ERR_ACCESS";
    case PSS2_ERR_LINKED:
      return "PSS2_ERR_LINKED";
    case PSS2_ERR_REMOVED:
      return "PSS2_ERR_REMOVED";
    default:
      // A status with no case above still reaches the reader, as its number.
      return hex_word(status);
  }
}

}  // namespace vztools
