// store_check.h: reading a configuration or debug database whole, telling
// what is wrong with it, and planning the repair of what is derived.
//
// The records are the truth; the label map entries and the global counts
// are derived from them. scan_store reads every entry through the platform
// storage service and keeps what the check and the repair need
// (store_check_walk.cc); find_damage turns a scan into findings, damage or
// notes that are allowed (store_check_findings.cc, which words every
// finding); plan_repair lists the writes that rebuild what is derived and
// unambiguous (store_check_plan.cc). A label stored at two indexes is
// ambiguous: it is repaired only when the caller names the index to keep,
// and then the other records of that label are deleted.
//
// A damaged file can crash the storage engine, so run_isolated runs a
// reading job in a child process and reports a crash there as the file's
// damage instead of dying with it; what the child finds comes back as
// lines (store_check_lines.h). check_here and check_isolated say what a
// file's check comes to (store_check.cc).
//
// Nothing here writes except apply_change. Every loop is bounded by its
// progress: the walk stops at a key that does not follow the one before.
#ifndef VZ_TOOLS_COMMON_STORE_CHECK_H_
#define VZ_TOOLS_COMMON_STORE_CHECK_H_

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace vztools {

// Which database a scan reads: the configuration database holds every
// table, the debug database only the debug switch (kind 10).
enum class DbRole { kConf, kDebug };

struct Finding {
  bool damage = true;  // false: a note (allowed, not damage)
  std::string code;    // a stable word for scripts, e.g. "count"
  std::string text;    // one line for people
};

// One stored entry, as read.
struct Entry {
  std::vector<uint8_t> key;
  std::vector<uint8_t> value;
};

// A record of a label-keyed table: its key's index and its stored label
// (empty and !terminated when the field has no terminator).
struct LabelRecord {
  uint32_t index = 0;
  std::string label;
  bool terminated = true;
};

// A label map entry: its key's label and the index its value holds.
struct LabelMapEntry {
  std::vector<uint8_t> key;  // the whole stored key, to delete it
  std::string label;
  uint32_t index = 0;
  bool well_formed = true;  // terminated label, zero fill, 4-byte value
};

struct LabelTableScan {
  std::vector<LabelRecord> records;  // key order (index order)
  std::vector<LabelMapEntry> maps;   // key order
};

struct Scan {
  DbRole role = DbRole::kConf;
  uint32_t status = 0;  // 0, or the storage status that stopped the walk
  bool global_present = false;
  bool global_size_ok = true;
  uint32_t counts[2] = {0, 0};  // as stored: key pairs, trustpoints
  LabelTableScan keypairs;
  LabelTableScan trustpoints;
  std::vector<std::string> op_param_labels;
  std::vector<Finding> findings;  // what the walk itself found
  size_t entries = 0;
};

// Reads the database of uri (a storage-service URI). A missing database
// gives status PSS2_ERR_NO_DB.
Scan scan_store(const std::string &uri, DbRole role);

// Every finding of a scan: those of the walk, then counts, label maps,
// duplicates and notes.
std::vector<Finding> find_damage(const Scan &scan);
bool has_damage(const std::vector<Finding> &findings);

// One write of a repair.
struct Change {
  enum Kind { kStore, kDelete } kind = kStore;
  std::vector<uint8_t> key;
  std::vector<uint8_t> value;
  std::string text;  // what it does, for people
};

struct RepairPlan {
  std::vector<Change> changes;     // in the order to make them
  std::vector<Finding> left;       // damage the plan does not mend
  std::vector<std::string> shown;  // the records of ambiguous labels, for the choice
};

// keep: indexes chosen to keep, each picking one record of a label stored
// twice (in either table). An index that picks nothing is reported in
// plan.left as code "keep-index".
RepairPlan plan_repair(const Scan &scan, const std::set<uint32_t> &keep);

// Makes one change on the open database of uri. Returns the storage status.
uint32_t apply_change(const std::string &uri, const Change &change);

// Runs job in a child process; job writes lines to the descriptor it is
// given. Returns the lines, and *crashed set when the child died of a
// signal or exited abnormally (status other than 0). On the cluster the job
// runs in this process instead: no file can crash the reader there, and a
// child forked after the cluster's client started may hang in it.
std::vector<std::string> run_isolated(const std::function<void(int fd)> &job, bool *crashed);

// What a file's check came to.
enum class Verdict { kClean = 0, kDamaged = 1, kUnreadable = 2 };

struct CheckOutcome {
  Verdict verdict = Verdict::kClean;
  std::vector<Finding> findings;
};

// What a reader's crash says of the file it read, for check and for every
// other command that reads a file in a child ("database damaged: reading
// <what> crashed the reader").
std::string crashed_reader_text(const std::string &what);

// Scans uri in a child process and finds its damage. A crash of the child,
// or a walk the storage service stopped, gives kUnreadable with a finding
// "database damaged" (code "unreadable").
CheckOutcome check_isolated(const std::string &uri, DbRole role);
// The same in this process (a store this process already serves).
CheckOutcome check_here(const std::string &uri, DbRole role);

// The worse of two verdicts.
Verdict worse(Verdict a, Verdict b);
// Adds one database's outcome to all: the worse verdict, and its findings,
// which say "debug database: " when they are about the debug database.
void add_outcome(CheckOutcome *all, CheckOutcome one, DbRole role);

// Whether the library's debug database (cert_en_debug_pss_uri) is a file
// of its own beside the configuration database, to be locked, checked and
// repaired on its own.
bool debug_db_is_separate();

// The name of a storage status for a finding ("PSS2_ERR_IO").
std::string status_text(uint32_t status);

}  // namespace vztools

#endif  // VZ_TOOLS_COMMON_STORE_CHECK_H_
