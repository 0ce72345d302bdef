// daemon_link.h: the subagent's one way to the daemon, the library's client
// operations, and its record of whether the daemon answers.
//
// Every request goes out through a cmi_cert_en_* operation, bounded in time
// by the message service. A result of -1 means the service failed (the
// daemon is down or does not answer): the first such result after a
// success is logged, and so is the first success after failures, so a
// daemon that stays down costs one log line, not one per request.
#ifndef VZSNMP_DAEMON_LINK_H_
#define VZSNMP_DAEMON_LINK_H_

#include <cstdint>
#include <string>

namespace vzsnmp {

// The outcome of one request, as the tables need it.
enum class Reply {
  kAnswer,   // the daemon answered 0
  kRefused,  // the daemon answered with a status (no such entry, end of table)
  kDown,     // the message service failed: the daemon is down or silent
};

// Records the result of one client operation and classifies it.
Reply daemon_reply(int32_t result);

// The daemon socket, for log lines; set once at start.
void set_daemon_socket_name(const std::string &path);

}  // namespace vzsnmp

#endif  // VZSNMP_DAEMON_LINK_H_
