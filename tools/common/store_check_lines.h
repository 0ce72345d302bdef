// store_check_lines.h: how a check or a repair plan made in a child
// process (run_isolated, store_check.h) travels to its parent: as lines of
// tab-separated fields, one thing a line, the kind of thing first.
//
//   V <verdict>                          a check's verdict (0, 1, 2), first
//   F damage|note <code> <text>          a finding
//   C store|delete <key hex> <value hex> <text>   a change of a plan
//   LF ...                               a finding the plan leaves
//   S <text>                             a record shown for a choice
//   E / U                                a plan read ended / the file
//                                        could not be read
//
// A text field has its backslashes, tabs and newlines escaped (as two
// characters each: backslash, then the character itself, "t" or "n"), so a
// text of any bytes (a database path, a label) travels whole and cannot end
// its line. The parent decodes only complete lines: a line cut short by a
// crash, or one of another kind, is passed over, and a read without its
// last line is incomplete.
#ifndef VZ_TOOLS_COMMON_STORE_CHECK_LINES_H_
#define VZ_TOOLS_COMMON_STORE_CHECK_LINES_H_

#include <string>
#include <vector>

#include "common/store_check.h"

namespace vztools {

// One finding or change as a line (without its newline), and back.
std::string encode(const Finding &f);
std::string encode(const Change &c);
bool decode(const std::string &line, Finding *f);
bool decode(const std::string &line, Change *c);

// A check's outcome: the verdict line, then a line a finding (each line
// with its newline). decode_outcome is false when the verdict line is not
// first.
std::string encode_outcome(const CheckOutcome &out);
bool decode_outcome(const std::vector<std::string> &lines, CheckOutcome *out);

// A plan read: the scan's findings, the plan, then "E"; or, when the file
// cannot be read, the findings that say so, then "U".
std::string encode_plan(const std::vector<Finding> &findings, const RepairPlan &plan);
std::string encode_unreadable(const std::vector<Finding> &findings);

struct PlanLines {
  bool ended = false;       // the last line is "E" or "U"
  bool unreadable = false;  // it is "U"
  std::vector<Finding> findings;
  RepairPlan plan;
};
PlanLines decode_plan(const std::vector<std::string> &lines);

}  // namespace vztools

#endif  // VZ_TOOLS_COMMON_STORE_CHECK_LINES_H_
