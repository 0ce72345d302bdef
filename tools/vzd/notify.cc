// notify.cc: the daemon's readiness and stopping notices to systemd.
#include "notify.h"

#include <cstdlib>
#include <string>

#ifdef VZ_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>
#endif

namespace vzd {

#ifdef VZ_HAVE_SYSTEMD
void notify_ready(const char *socket_path) {
  // The 0 leaves NOTIFY_SOCKET in the environment; with it unset here, the later STOPPING=1 would
  // reach nobody.
  sd_notifyf(0, "READY=1\nSTATUS=listening on %s", socket_path);
}

void notify_stopping() { sd_notify(0, "STOPPING=1"); }

void journal_change(const vztools::RecordJson &r, uint64_t seq) {
  // Worked out at the first call and kept for the life of the process; an error from sd_booted
  // (negative) counts as not booted with systemd.
  static const bool under_systemd = sd_booted() > 0 && std::getenv("JOURNAL_STREAM") != nullptr;
  if (!under_systemd) return;
  const std::string table = r.value("table", "");
  const std::string key = vztools::record_text(r.value("key", vztools::RecordJson::object()));
  const std::string operation = r.value("operation", "");
  const std::string status = r.value("status", "");
  // A record without a peer falls back to an empty object, so it goes out with VZ_UID=0 and
  // VZ_PID=0.
  const vztools::RecordJson peer = r.contains("peer") ? r["peer"] : vztools::RecordJson::object();
  // Each format is followed directly by its own arguments, and the closing nullptr ends the list.
  sd_journal_send("MESSAGE=change %llu: %s %s %s: %s", static_cast<unsigned long long>(seq),
                  table.c_str(), operation.c_str(), key.c_str(), status.c_str(), "VZ_SEQ=%llu",
                  static_cast<unsigned long long>(seq), "VZ_TABLE=%s", table.c_str(), "VZ_KEY=%s",
                  key.c_str(), "VZ_OPERATION=%s", operation.c_str(), "VZ_STATUS=%s", status.c_str(),
                  "VZ_UID=%u", peer.value("uid", 0u), "VZ_PID=%d", peer.value("pid", 0), nullptr);
}
#else
// Same signatures as above, so callers need no #ifdef.
void notify_ready(const char *) {}

void notify_stopping() {}

void journal_change(const vztools::RecordJson &, uint64_t) {}
#endif

}  // namespace vzd
