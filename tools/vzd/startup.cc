// startup.cc: the daemon's writer locks and start-up check (startup.h).
#include "startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include "common/cluster.h"
#include "common/store_check.h"
#include "common/store_repair.h"
#include "db_watch.h"
#include "log.h"
#include "vererarevoziz.h"

namespace vzd {
namespace {

using vztools::DbRole;
using vztools::Verdict;

// Takes one database's lock, waiting out the operator's tool.
bool take_one(const std::string &uri, const std::string &socket, vztools::WriterLock *lock) {
  // The lock goes by file path, not URI, and the same path names the database in the messages
  // below.
  const std::string path = vztools::db_file_path(uri);
  vztools::LockHolder holder;
  std::string error;
  // The first callback logs who is being waited for, and an empty program name becomes "another
  // writer". Of the results, only kBusy leaves the switch without returning, so the message after
  // it can rely on holder describing another daemon.
  switch (lock->take_or_wait(
      path, vztools::daemon_identity(socket),
      [&](const vztools::LockHolder &h) {
        log_now("waiting for %s (pid %d) to finish writing %s",
                h.program.empty() ? "another writer" : h.program.c_str(), static_cast<int>(h.pid),
                path.c_str());
      },
      &holder, &error)) {
    case vztools::WriterLock::Result::kTaken:
    case vztools::WriterLock::Result::kNoDirectory:  // its first open reports it
      return true;
    case vztools::WriterLock::Result::kError:
      log_now("error: %s", error.c_str());
      return false;
    case vztools::WriterLock::Result::kBusy:
      break;
  }
  log_now("error: %s is served by another vzd (pid %d, socket %s)", path.c_str(),
          static_cast<int>(holder.pid), holder.socket.c_str());
  return false;
}

}  // namespace

// Works in stages, each able to end the check: a missing database or a clean verdict gives 0, an
// unreadable one gives kExitStoreUnreadable, and other damage goes on to repair_store unless
// repair is false. A nonzero result therefore means unreadable, not merely damaged.
int check_database(const char *uri, DbRole role, bool repair) {
  // The log names what was checked: the file, or on the cluster the URI.
  const bool cluster = vztools::store_on_cluster();
  const std::string name = cluster ? std::string(uri) : vztools::db_file_path(uri);
  // The suffix is for reading only; name stays without it because the messages below paste it into
  // a vzcfg command line.
  const std::string path = cluster ? name + " on the cluster" : name;
  if (!vztools::database_exists(uri)) return 0;  // created at its first use
  const vztools::CheckOutcome out = vztools::check_isolated(uri, role);
  if (out.verdict == Verdict::kClean) {
    log_line("start-up check: %s is clean", path.c_str());
    return 0;
  }
  // Findings are logged before the verdict is acted on, so the reasons are in the log even when
  // the start is refused.
  for (const auto &f : out.findings) {
    log_now("error: start-up check: %s: %s", path.c_str(), f.text.c_str());
  }
  if (out.verdict == Verdict::kUnreadable) {
    log_now("error: cannot read %s; not starting. Run `vzcfg --db %s check` and restore a backup",
            path.c_str(), name.c_str());
    return kExitStoreUnreadable;
  }
  if (!repair) {
    log_now("error: start-up check: %s not repaired (--no-repair)", path.c_str());
    return 0;
  }
  // The callback given the outcome and plan does nothing, since the findings are already logged;
  // the second one logs each line the repair reports.
  const vztools::RepairReport r = vztools::repair_store(
      uri, role, {}, [](const vztools::CheckOutcome &, const vztools::RepairPlan &) {},
      [&](const std::string &line) {
        log_now("error: start-up repair: %s: %s", path.c_str(), line.c_str());
      });
  // The repair brings its own verdict from before its changes, which can differ from the check
  // above, so unreadable is tested again.
  if (r.before.verdict == Verdict::kUnreadable) {
    log_now("error: cannot read %s; not starting. Run `vzcfg --db %s check`", path.c_str(),
            name.c_str());
    return kExitStoreUnreadable;
  }
  if (!r.error.empty()) log_now("error: start-up repair: %s: %s", path.c_str(), r.error.c_str());
  for (const auto &f : r.plan.left) {
    log_now("error: start-up check: %s: left as it is: %s", path.c_str(), f.text.c_str());
  }
  log_line("%sstart-up check: %s %s",
           r.after.verdict == Verdict::kClean ? "" : "error: ", path.c_str(),
           r.after.verdict == Verdict::kClean ? "repaired, now clean"
                                              : "served with damage left (see vzcfg repair)");
  // A repair error or leftover damage alone still gives 0; only the verdict after the repair
  // decides.
  return r.after.verdict == Verdict::kUnreadable ? kExitStoreUnreadable : 0;
}

// If the second lock fails, the first is not released here; it stays in the caller's array.
bool take_writer_locks(const std::string &socket, vztools::WriterLock (&locks)[2]) {
  const bool separate = vztools::debug_db_is_separate();
  watch_databases(&locks[0], separate ? &locks[1] : nullptr);
  if (!take_one(cert_en_pss_uri, socket, &locks[0])) return false;
  if (!separate) return true;
  return take_one(cert_en_debug_pss_uri, socket, &locks[1]);
}

int startup_check(bool repair) {
  set_takeover_repair(repair);
  // A nonzero status ends the check at once: if this database gives 78, the debug database is not
  // examined.
  if (const int rc = check_database(cert_en_pss_uri, DbRole::kConf, repair); rc != 0) return rc;
  if (!vztools::debug_db_is_separate()) return 0;
  return check_database(cert_en_debug_pss_uri, DbRole::kDebug, repair);
}

}  // namespace vzd
