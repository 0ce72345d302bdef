// startup.cc: the daemon's words for its writer exclusion and its start-up
// check (startup.h).
#include "startup.h"

#include <string>

#include "common/store_check.h"
#include "common/store_repair.h"
#include "common/store_site.h"
#include "db_watch.h"
#include "log.h"
#include "vererarevoziz.h"

namespace vzd {

using vztools::DbRole;
using vztools::Verdict;

// Only an unreadable store yields a non-zero result. Damage that was found but not repaired, or
// only partly repaired, still returns 0, so a caller cannot take 0 to mean clean.
int check_database(const char *uri, DbRole role, bool repair) {
  // The log names what was checked: the file, or on the cluster the URI.
  const vztools::StoreSite &site = vztools::store_site();
  const std::string name = site.name_of(uri);
  // The messages show path as the thing checked, while name is what the operator is told to pass
  // to vzcfg --db.
  const std::string path = site.place_of(uri);
  if (!site.database_exists(uri)) return 0;  // created at its first use
  const vztools::CheckOutcome out = vztools::check_isolated(uri, role);
  if (out.verdict == Verdict::kClean) {
    log_line("start-up check: %s is clean", path.c_str());
    return 0;
  }
  for (const auto &f : out.findings) {
    log_now("error: start-up check: %s: %s", path.c_str(), f.text.c_str());
  }
  // The findings are logged above before this return, so the log shows the reasons ahead of the
  // refusal to start.
  if (out.verdict == Verdict::kUnreadable) {
    log_now("error: cannot read %s; not starting. Run `vzcfg --db %s check` and restore a backup",
            path.c_str(), name.c_str());
    return kExitStoreUnreadable;
  }
  if (!repair) {
    log_now("error: start-up check: %s not repaired (--no-repair)", path.c_str());
    return 0;
  }
  // The plan callback does nothing, because the lines the repair reports go to the log through the
  // second one.
  const vztools::RepairReport r = vztools::repair_store(
      uri, role, {}, [](const vztools::CheckOutcome &, const vztools::RepairPlan &) {},
      [&](const std::string &line) {
        log_now("error: start-up repair: %s: %s", path.c_str(), line.c_str());
      });
  // The repair reports a verdict of its own from before its changes, so the store can prove
  // unreadable here although the first check could read it.
  if (r.before.verdict == Verdict::kUnreadable) {
    log_now("error: cannot read %s; not starting. Run `vzcfg --db %s check`", path.c_str(),
            name.c_str());
    return kExitStoreUnreadable;
  }
  // A repair error does not end the function; the verdict after the repair decides the result.
  if (!r.error.empty()) log_now("error: start-up repair: %s: %s", path.c_str(), r.error.c_str());
  for (const auto &f : r.plan.left) {
    log_now("error: start-up check: %s: left as it is: %s", path.c_str(), f.text.c_str());
  }
  log_line("%sstart-up check: %s %s",
           r.after.verdict == Verdict::kClean ? "" : "error: ", path.c_str(),
           r.after.verdict == Verdict::kClean ? "repaired, now clean"
                                              : "served with damage left (see vzcfg repair)");
  return r.after.verdict == Verdict::kUnreadable ? kExitStoreUnreadable : 0;
}

// The lambdas fill WriterWords by position, so their order must match its fields. The first logs
// and returns nothing; the other two return the refusal text.
vztools::WriterWords daemon_words() {
  return {
      [](const vztools::LockHolder &h, const std::string &path) {
        log_now("waiting for %s (pid %d) to finish writing %s",
                h.program.empty() ? "another writer" : h.program.c_str(), static_cast<int>(h.pid),
                path.c_str());
      },
      [](const vztools::LockHolder &h, const std::string &path) {
        return path + " is served by another vzd (pid " + std::to_string(h.pid) + ", socket " +
               h.socket + ")";
      },
      [](const std::string &refusal) { return refusal; },
  };
}

// The configuration database goes first, and a non-zero result skips the debug one, which is
// checked only when it is a separate database.
int startup_check(bool repair) {
  set_takeover_repair(repair);
  if (const int rc = check_database(cert_en_pss_uri, DbRole::kConf, repair); rc != 0) return rc;
  if (!vztools::debug_db_is_separate()) return 0;
  return check_database(cert_en_debug_pss_uri, DbRole::kDebug, repair);
}

}  // namespace vzd
