// subagent_log.cc: stamped log lines and the master agent's link in the
// log (see subagent_log.h).
#include "subagent_log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "net_snmp.h"
// clang-format off
#include <net-snmp/agent/agent_callbacks.h>
// clang-format on

// net-snmp's AgentX client (its header is not installed): a Ping-PDU on
// the session, 1 once the master agent answered it.
extern "C" int agentx_send_ping(netsnmp_session *session);

namespace vzsnmp {
namespace {

// Whether the next byte written starts a line: net-snmp writes some lines
// in pieces.
bool g_line_start = true;

void write_all(const char *text, size_t n) {
  while (n > 0) {
    const ssize_t w = write(STDERR_FILENO, text, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    text += w;
    n -= static_cast<size_t>(w);
  }
}

void write_stamped(const char *msg) {
  for (const char *p = msg; *p != '\0';) {
    if (g_line_start) {
      timespec ts{};
      clock_gettime(CLOCK_REALTIME, &ts);
      struct tm tm {};
      gmtime_r(&ts.tv_sec, &tm);
      char stamp[40];
      const size_t len = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
      const int more = std::snprintf(stamp + len, sizeof stamp - len, ".%03ldZ ",
                                     static_cast<long>(ts.tv_nsec / 1000000));
      write_all(stamp, len + static_cast<size_t>(more > 0 ? more : 0));
    }
    const char *end = std::strchr(p, '\n');
    const size_t n = end != nullptr ? static_cast<size_t>(end - p) + 1 : std::strlen(p);
    write_all(p, n);
    g_line_start = end != nullptr;
    p += n;
  }
}

// net-snmp's lines for each notification the subagent sends: its trap code
// also builds an SNMPv1 form, which cannot carry the Counter64 sequence
// numbers, though the subagent hands notifications only to the master
// agent (AgentX), never to a v1 sink.
bool is_v1_noise(const char *msg) {
  static constexpr const char *kNoise[] = {"send_trap: v1 traps can't carry Counter64",
                                           "send_trap: failed to convert v2->v1 template PDU"};
  for (const char *n : kNoise) {
    if (std::strncmp(msg, n, std::strlen(n)) == 0) return true;
  }
  return false;
}

int on_log(int, int, void *serverarg, void *) {
  const auto *m = static_cast<const snmp_log_message *>(serverarg);
  if (m != nullptr && m->msg != nullptr && !is_v1_noise(m->msg)) write_stamped(m->msg);
  return SNMP_ERR_NOERROR;
}

int on_syslog(int, int, void *serverarg, void *) {
  const auto *m = static_cast<const snmp_log_message *>(serverarg);
  if (m != nullptr && m->msg != nullptr && !is_v1_noise(m->msg)) {
    syslog(m->priority, "%s", m->msg);
  }
  return SNMP_ERR_NOERROR;
}

struct MasterLink {
  std::string socket;
  int retry_seconds = 0;
  bool connected = false;
  netsnmp_session *session = nullptr;  // the AgentX session while connected
  bool said_missing = false;           // the line that we keep trying is out
};

MasterLink &link() {
  static MasterLink *l = new MasterLink();  // used until exit
  return *l;
}

// The AgentX socket's file: PATH, or unix:PATH; empty for other transports.
std::string socket_file(const std::string &address) {
  if (address.rfind("unix:", 0) == 0) return address.substr(5);
  return !address.empty() && address[0] == '/' ? address : std::string();
}

// Why a connect to the master agent fails: the error of the same connect.
// Empty when it succeeds now (net-snmp's next try will connect).
std::string connect_error(const std::string &address) {
  const std::string path = socket_file(address);
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof addr.sun_path) return "no AgentX connection";
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  const int rc = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  const int err = errno;
  close(fd);
  return rc == 0 ? std::string() : std::strerror(err);
}

void say_if_missing() {
  MasterLink &l = link();
  if (l.connected || l.said_missing) return;
  const std::string why = connect_error(l.socket);
  if (why.empty()) return;
  snmp_log(LOG_WARNING,
           "vzsnmp: cannot connect to the master agent at %s (%s); trying again every %d s, "
           "and saying so once connected\n",
           l.socket.c_str(), why.c_str(), l.retry_seconds);
  l.said_missing = true;
}

void on_retry(unsigned int, void *) { say_if_missing(); }

int on_connected(int, int, void *serverarg, void *) {
  MasterLink &l = link();
  l.connected = true;
  l.session = static_cast<netsnmp_session *>(serverarg);
  if (l.said_missing) {
    snmp_log(LOG_NOTICE, "vzsnmp: connected to the master agent at %s again\n", l.socket.c_str());
    l.said_missing = false;
  }
  return SNMP_ERR_NOERROR;
}

int on_lost(int, int, void *, void *) {
  link().connected = false;
  link().session = nullptr;
  return SNMP_ERR_NOERROR;
}

}  // namespace

void log_to_stderr_stamped() {
  snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, on_log, nullptr);
  snmp_enable_calllog();
}

void log_to_syslog(const char *ident) {
  openlog(ident, LOG_CONS | LOG_PID, LOG_DAEMON);
  snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, on_syslog, nullptr);
  snmp_enable_calllog();
}

void watch_master_agent(const std::string &socket, int retry_seconds) {
  MasterLink &l = link();
  l.socket = socket;
  l.retry_seconds = retry_seconds;
  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_NO_CONNECTION_WARNINGS, 1);
  snmp_register_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_INDEX_START, on_connected,
                         nullptr);
  snmp_register_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_INDEX_STOP, on_lost, nullptr);
  snmp_alarm_register(static_cast<unsigned>(retry_seconds), SA_REPEAT, on_retry, nullptr);
}

void check_master_agent() { say_if_missing(); }

bool master_agent_connected() { return link().connected; }

bool master_agent_answers() {
  const MasterLink &l = link();
  return l.connected && l.session != nullptr && agentx_send_ping(l.session) == 1;
}

}  // namespace vzsnmp
