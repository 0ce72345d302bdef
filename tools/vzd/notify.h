// notify.h: tells the service manager when the daemon is ready and when it
// is stopping (systemd's notify protocol; Type=notify in vzd.service).
// Without a service manager, or in a build without libsystemd, both are
// no-ops.
#ifndef VZD_NOTIFY_H_
#define VZD_NOTIFY_H_

namespace vzd {

// The socket accepts requests from now on.
void notify_ready(const char *socket_path);

// The daemon has stopped accepting and is shutting down.
void notify_stopping();

}  // namespace vzd

#endif  // VZD_NOTIFY_H_
