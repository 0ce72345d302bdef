// db_watch.cc: the daemon's watch over what its database paths name
// (db_watch.h).
#include "db_watch.h"

#include <sys/stat.h>

#include "common/store_check.h"
#include "dir_watch.h"
#include "log.h"
#include "startup.h"
#include "vererarevoziz.h"
#include "vzplat/msg_wire.h"

namespace vzd {
namespace {

using Result = vztools::WriterLock::Result;

struct Watched {
  const char *uri = nullptr;
  vztools::DbRole role = vztools::DbRole::kConf;
  vztools::WriterLock *lock = nullptr;
  bool refusing = false;
  std::string reason;  // the last reason logged
  // The file the take-over check could not read: not checked again until
  // the path names another file.
  bool unreadable = false;
  dev_t bad_dev = 0;
  ino_t bad_ino = 0;
};

// A read looks at the paths only after the directory watch reported a
// change, and at the latest this long after the last look: the watch does
// not see a directory above the paths' own being moved.
constexpr int64_t kLookEveryMs = 1000;

Watched g_dbs[2];
bool g_repair = true;
bool g_changed = true;  // the watch reported a change since the last look
int64_t g_looked_at_ms = 0;

DirWatch &dir_watch() {
  static DirWatch watch;
  return watch;
}

void say_once(Watched &w, const std::string &reason) {
  if (w.reason == reason) return;
  w.reason = reason;
  log_now("error: %s", reason.c_str());
}

std::string holder_text(const vztools::LockHolder &h) {
  return (h.program.empty() ? std::string("another writer") : h.program) + " (pid " +
         std::to_string(h.pid) + ")" + (h.other_name ? " under another name" : "");
}

// Takes the locks of what w's path names now and checks that file as at
// start. True: serve it.
bool take_over(Watched &w) {
  const std::string &path = w.lock->path();
  vztools::LockHolder holder;
  std::string error;
  const Result r = w.lock->retake(&holder, &error);
  if (r == Result::kBusy) {
    say_once(w, path + " is held for writing by " + holder_text(holder) +
                    "; requests stay refused until it lets go");
    return false;
  }
  if (r == Result::kError) {
    say_once(w, error + "; requests stay refused");
    return false;
  }
  struct stat st;
  if (r == Result::kTaken && lstat(path.c_str(), &st) == 0) {
    if (w.unreadable && st.st_dev == w.bad_dev && st.st_ino == w.bad_ino) return false;
    w.unreadable = false;
    if (check_database(w.uri, w.role, g_repair) != 0) {
      w.unreadable = true;
      w.bad_dev = st.st_dev;
      w.bad_ino = st.st_ino;
      say_once(w, "cannot read " + path +
                      "; requests stay refused until the path names a database vzd can read");
      return false;
    }
  }
  if (w.refusing) {
    log_now("%s: vzd holds the writer lock of what the path names now and checked it; serving it",
            path.c_str());
  }
  w.refusing = false;
  w.reason.clear();
  w.unreadable = false;
  return true;
}

// True to serve: w's path names the file locked, or w was taken over.
bool in_place(Watched &w) {
  if (w.lock == nullptr) return true;
  // No lock at start (no directory): taken once there is one.
  if (!w.lock->held()) return take_over(w);
  if (w.refusing) return take_over(w);
  if (w.lock->names_held_file()) return true;
  w.refusing = true;
  say_once(w, w.lock->path() +
                  " no longer names the database file vzd locked (moved aside, removed or "
                  "replaced); requests are refused (CERT_EN_DB_REPLACED) until vzd has taken the "
                  "writer lock of what it names now and checked it");
  take_over(w);  // the next request is served if this succeeds
  return false;
}

// Places the watch on both paths and their name's locks, before a look, so
// that no change between the look and the watch goes unseen.
void place_watch() {
  DirWatch &watch = dir_watch();
  watch.reset();
  for (const Watched &w : g_dbs) {
    if (w.lock == nullptr) continue;
    watch.add(w.lock->path());
    watch.add(w.lock->name_lock_path());
  }
}

bool settled(const Watched &w) { return w.lock == nullptr || (w.lock->held() && !w.refusing); }

// Whether this request must look at the paths first: every write does
// (none may land in a file the path no longer names); a read does when
// the watch reported a change, cannot watch, a path is not being served,
// or the last look is kLookEveryMs old.
bool must_look(uint32_t opcode, uint32_t op) {
  if (!vz_msg_is_read_request(opcode, op) || g_changed || !dir_watch().ok()) return true;
  for (const Watched &w : g_dbs) {
    if (!settled(w)) return true;
  }
  return vz_msg_now_ms() - g_looked_at_ms >= kLookEveryMs;
}

// True to serve: both paths name the files locked (or were taken over).
bool look() {
  if (!dir_watch().ok()) place_watch();
  g_changed = false;
  g_looked_at_ms = vz_msg_now_ms();
  bool serve = true;
  for (Watched &w : g_dbs) serve = in_place(w) && serve;
  return serve;
}

// Whether the request may have created w's missing file: any open of a
// database creates it, and the reads open the debug database only for
// the enable items.
bool may_create(const Watched &w, uint32_t opcode, uint32_t op) {
  if (w.role != vztools::DbRole::kDebug || !vz_msg_is_read_request(opcode, op)) return true;
  return opcode == CERT_EN_MSG_ENABLE_INFO;
}

}  // namespace

void watch_databases(vztools::WriterLock *conf, vztools::WriterLock *debug) {
  g_dbs[0] = Watched{};
  g_dbs[0].uri = cert_en_pss_uri;
  g_dbs[0].lock = conf;
  g_dbs[1] = Watched{};
  g_dbs[1].uri = cert_en_debug_pss_uri;
  g_dbs[1].role = vztools::DbRole::kDebug;
  g_dbs[1].lock = debug;
  g_changed = true;
  dir_watch().reset();
}

int database_watch_fd() { return dir_watch().fd(); }

void notice_database_changes() {
  if (dir_watch().drain()) g_changed = true;
}

void set_takeover_repair(bool repair) { g_repair = repair; }

Outcome dispatch_on_held_files(uint32_t opcode, uint32_t op, uint8_t *payload, uint32_t len) {
  if (must_look(opcode, op) && !look()) return {static_cast<int32_t>(CERT_EN_DB_REPLACED), 0, 0};
  const Outcome out = dispatch_request(opcode, op, payload, len);
  for (Watched &w : g_dbs) {
    if (w.lock == nullptr || !w.lock->held() || w.lock->holds_file()) continue;
    if (!may_create(w, opcode, op)) continue;
    vztools::LockHolder holder;
    std::string error;
    // Failing, the next request finds the path naming a file not locked.
    w.lock->adopt_file(&holder, &error);
  }
  return out;
}

}  // namespace vzd
