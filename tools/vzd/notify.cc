// notify.cc: the daemon's readiness and stopping notices to systemd.
#include "notify.h"

#ifdef VZ_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace vzd {

#ifdef VZ_HAVE_SYSTEMD
void notify_ready(const char *socket_path) {
  sd_notifyf(0, "READY=1\nSTATUS=listening on %s", socket_path);
}

void notify_stopping() { sd_notify(0, "STOPPING=1"); }
#else
void notify_ready(const char *) {}

void notify_stopping() {}
#endif

}  // namespace vzd
