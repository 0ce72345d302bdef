// daemon_link.cc: whether the daemon answers, logged on each change (see
// daemon_link.h).
#include "daemon_link.h"

#include <cerrno>
#include <cstring>

#include "net_snmp.h"

namespace vzsnmp {
namespace {

std::string g_socket;
bool g_answering = true;

}  // namespace

void set_daemon_socket_name(const std::string &path) { g_socket = path; }

Reply daemon_reply(int32_t result) {
  if (result == -1) {
    const int err = errno;
    if (g_answering) {
      snmp_log(LOG_WARNING,
               "the daemon at %s does not answer (%s); its tables read as empty until it does\n",
               g_socket.c_str(), std::strerror(err));
      g_answering = false;
    }
    return Reply::kDown;
  }
  if (!g_answering) {
    snmp_log(LOG_NOTICE, "the daemon at %s answers again\n", g_socket.c_str());
    g_answering = true;
  }
  return result == 0 ? Reply::kAnswer : Reply::kRefused;
}

}  // namespace vzsnmp
