// store_repair.cc: backups and the repair run (store_repair.h).
#include "common/store_repair.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string_view>

#include "common/files.h"
#include "common/store_check_findings.h"
#include "common/store_check_lines.h"
#include "common/writer_lock.h"
#include "vzplat/pss2.h"
#include "vzplat/pss2_copy.h"

namespace vztools {
namespace {

std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

// True when stamp is what back_up writes after ".bak-": a UTC time
// "YYYYMMDDTHHMMSSZ", perhaps with ".N" (N a digit 1-9) after it. Any other
// name beside the database (an operator's own copy) is never pruned.
bool is_repair_stamp(std::string_view stamp) {
  constexpr std::string_view kShape = "ddddddddTddddddZ";
  if (stamp.size() != kShape.size() && stamp.size() != kShape.size() + 2) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const char c = stamp[i];
    if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return false;
  }
  if (stamp.size() == kShape.size()) return true;
  return stamp[kShape.size()] == '.' && stamp.back() >= '1' && stamp.back() <= '9';
}

// Removes all but the newest kKeptBackups of the backups repair wrote
// beside path. The stamps sort as the times they name.
void prune_backups(const std::string &path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  const std::string prefix = path.substr(slash + 1) + ".bak-";
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind(prefix, 0) == 0 &&
        is_repair_stamp(std::string_view(name).substr(prefix.size()))) {
      names.push_back(name);
    }
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (size_t i = 0; i + kKeptBackups < names.size(); ++i) {
    unlink((dir + "/" + names[i]).c_str());
  }
}

// The plan, made in a child process from a fresh scan. A child that
// crashes, or ends without its last line, leaves the file unreadable.
struct PlanRead {
  CheckOutcome before;
  RepairPlan plan;
};

PlanRead plan_isolated(const std::string &uri, DbRole role, const std::set<uint32_t> &keep) {
  bool crashed = false;
  const auto lines = run_isolated(
      [&](int fd) {
        const Scan scan = scan_store(uri, role);
        const std::string text = scan.status != 0
                                     ? encode_unreadable(check_here(uri, role).findings)
                                     : encode_plan(find_damage(scan), plan_repair(scan, keep));
        if (!write_all(fd, text)) _exit(3);
      },
      &crashed);
  PlanLines read = decode_plan(lines);
  PlanRead p;
  p.before.findings = std::move(read.findings);
  if (crashed || !read.ended || read.unreadable) {
    p.before.verdict = Verdict::kUnreadable;
    if (p.before.findings.empty()) p.before.findings.push_back(finding::crashed_reader(uri));
    return p;
  }
  p.plan = std::move(read.plan);
  p.before.verdict = has_damage(p.before.findings) ? Verdict::kDamaged : Verdict::kClean;
  return p;
}

}  // namespace

std::string back_up(const std::string &uri, std::string *error) {
  const std::string path = db_file_path(uri);
  std::string copy = path + ".bak-" + utc_stamp();
  uint32_t status = plat_store_copy(uri.c_str(), copy.c_str());
  // Two repairs within one second: the second copy gets a number.
  for (int n = 1; status == PSS2_ERR_ACCESS && n < 10; ++n) {
    copy = path + ".bak-" + utc_stamp() + "." + std::to_string(n);
    status = plat_store_copy(uri.c_str(), copy.c_str());
  }
  if (status != 0) {
    *error = "cannot copy " + path + " aside: " + status_text(status);
    return "";
  }
  prune_backups(path);
  return copy;
}

RepairReport repair_store(const std::string &uri, DbRole role, const RepairOptions &options,
                          const Planned &planned, const Say &say) {
  RepairReport r;
  PlanRead p = plan_isolated(uri, role, options.keep);
  r.before = p.before;
  r.plan = p.plan;
  planned(r.before, r.plan);
  if (r.before.verdict == Verdict::kUnreadable) return r;
  if (options.dry_run || r.plan.changes.empty()) {
    for (const Change &c : r.plan.changes) say("would " + c.text);
    r.after = r.before;
    if (r.plan.changes.empty()) {
      r.after.findings = r.plan.left;
      r.after.verdict = has_damage(r.plan.left) ? Verdict::kDamaged : Verdict::kClean;
    }
    return r;
  }
  r.backup = back_up(uri, &r.error);
  if (r.backup.empty()) return r;
  say("copied " + db_file_path(uri) + " to " + r.backup);
  for (const Change &c : r.plan.changes) {
    say(c.text);
    if (const uint32_t status = apply_change(uri, c); status != 0) {
      r.error = "the change failed: " + status_text(status);
      break;
    }
    ++r.changes_made;
  }
  r.after = check_isolated(uri, role);
  return r;
}

}  // namespace vztools
