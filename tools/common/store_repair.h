// store_repair.h: the repair of a database: copy it aside, then rebuild
// what is derived from the records (store_check.h's plan), saying each
// change before it is made, and check the result.
//
// Backups are "<file>.bak-<UTC time>" (e.g. "conf.db.bak-20260101T120000Z"),
// consistent copies taken by the storage service (on the cluster: the
// database's entries at one revision, in a local LMDB file where the file
// would be; cluster.h restores from it), with ".N" after the time
// when two fall in one second; of the files named exactly so, the newest
// kKeptBackups of a file are kept and older ones removed. Any other file
// beside the database (an operator's "conf.db.bak-before-upgrade") is
// never removed. A repair with nothing to change takes no backup.
#ifndef VZ_TOOLS_COMMON_STORE_REPAIR_H_
#define VZ_TOOLS_COMMON_STORE_REPAIR_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/store_check.h"

namespace vztools {

constexpr size_t kKeptBackups = 3;

struct RepairOptions {
  bool dry_run = false;
  std::set<uint32_t> keep;  // --keep-index choices
};

struct RepairReport {
  CheckOutcome before;  // kUnreadable: nothing was planned or written
  RepairPlan plan;
  std::string backup;  // the copy taken, if any
  std::string error;   // why the repair stopped, if it did
  CheckOutcome after;  // the check once the changes were made (not on a dry run)
  size_t changes_made = 0;
};

// say receives each line to show: every change before it is made.
// planned receives the findings and the plan before anything is written.
using Say = std::function<void(const std::string &line)>;
using Planned = std::function<void(const CheckOutcome &before, const RepairPlan &plan)>;

// Repairs the database of uri. The plan is made in a child process; the
// writes happen here.
RepairReport repair_store(const std::string &uri, DbRole role, const RepairOptions &options,
                          const Planned &planned, const Say &say);

// Copies the database of uri to "<file>.bak-<UTC time>" and removes all but
// the newest kKeptBackups copies repair wrote. Returns the new copy's path, or "" with
// *error set.
std::string back_up(const std::string &uri, std::string *error);

}  // namespace vztools

#endif  // VZ_TOOLS_COMMON_STORE_REPAIR_H_
