// main.cc: vzsnmp, the SNMP subagent that serves the daemon's configuration
// (VERERAREVOZIZ-MIB) to the system's master agent over AgentX.
//
//   vzsnmp --agentx-socket PATH --socket PATH [--cache-seconds N]
//          [--daemon-timeout-ms N] [--state-file FILE] [-f] [--log FILE]
//
// It reaches the daemon only through the library's client operations and
// the daemon's change stream (change_feed.h), both on the daemon socket,
// registers the module's scalars and tables (the configuration, its use
// against the limits, the subagent's view of the daemon and of its changes)
// with the master agent at the AgentX socket, sends vzrConfigChange for the
// changes the stream reports, and answers until SIGTERM or SIGINT, when it
// sends what is pending, unregisters and exits 0. A master agent that is not there
// yet, or restarts, is reached again by AgentX pings every
// kPingSeconds seconds. No call to the daemon outlasts --daemon-timeout-ms,
// so the master agent, whose AgentX time-out is 1 s by default, always gets
// an answer in time.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "change_feed.h"
#include "change_objects.h"
#include "common/files.h"
#include "daemon_link.h"
#include "mib_tables.h"
#include "net_snmp.h"
#include "state_objects.h"
#include "store_tables.h"
#include "subagent_log.h"
#include "table_handlers.h"
#include "vzplat/settings.h"

namespace {

constexpr const char *kAppName = "vzsnmp";
constexpr int kPingSeconds = 2;
constexpr int kDefaultCacheSeconds = 5;
constexpr int kMaxCacheSeconds = 3600;
constexpr int kDefaultDaemonTimeoutMs = 250;
constexpr int kMaxDaemonTimeoutMs = 10000;  // the client operations' own bound
constexpr int kExitUsage = 2;

struct Options {
  std::string agentx_socket;
  std::string socket;
  int cache_seconds = kDefaultCacheSeconds;
  int daemon_timeout_ms = kDefaultDaemonTimeoutMs;
  bool foreground = false;
  std::string log_file;
  std::string state_file;
};

void usage(FILE *to) {
  fprintf(to,
          "usage: vzsnmp --agentx-socket PATH --socket PATH [--cache-seconds N]\n"
          "              [--daemon-timeout-ms N] [--state-file FILE] [-f] [--log FILE]\n"
          "  --agentx-socket PATH    the master agent's AgentX socket\n"
          "  --socket PATH           the daemon's socket\n"
          "  --cache-seconds N       keep a copy of each table for N seconds (0-%d, default %d);\n"
          "                          0: no copy, every request goes to the daemon and every\n"
          "                          GETNEXT is one label-order step there, so a walk is far\n"
          "                          slower: 10,000 filter maps walk in about 3 minutes\n"
          "                          (176-200 s measured) against 14 s with the copy\n"
          "  --daemon-timeout-ms N   end each call to the daemon after N ms (1-%d, default %d)\n"
          "                          and leave a daemon that ran one out alone for 1 s; keep it\n"
          "                          well under the master agent's AgentX time-out\n"
          "                          (agentxTimeout, 1 s by default)\n"
          "  --state-file FILE       keep the number of the last change notified in FILE, so a\n"
          "                          restarted vzsnmp notifies every change since (default: none,\n"
          "                          each start notifies changes from then on)\n"
          "  -f                      stay in the foreground\n"
          "  --log FILE              log to FILE (default: standard error with -f, else syslog);\n"
          "                          lines there start with their UTC time\n"
          "  -h, --help              show this help and exit\n",
          kMaxCacheSeconds, kDefaultCacheSeconds, kMaxDaemonTimeoutMs, kDefaultDaemonTimeoutMs);
}

// A decimal number from min to max.
bool parse_number(const char *text, int min, int max, int *out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char *end = nullptr;
  const long v = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = static_cast<int>(v);
  return true;
}

// Returns -1 when the command line is good, else the exit status.
int parse(int argc, char **argv, Options *o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    } else if (arg == "-f") {
      o->foreground = true;
    } else if (arg == "--agentx-socket" && value != nullptr) {
      o->agentx_socket = argv[++i];
    } else if (arg == "--socket" && value != nullptr) {
      o->socket = argv[++i];
    } else if (arg == "--log" && value != nullptr) {
      o->log_file = argv[++i];
    } else if (arg == "--state-file" && value != nullptr) {
      o->state_file = argv[++i];
    } else if (arg == "--cache-seconds" &&
               parse_number(value, 0, kMaxCacheSeconds, &o->cache_seconds)) {
      ++i;
    } else if (arg == "--daemon-timeout-ms" &&
               parse_number(value, 1, kMaxDaemonTimeoutMs, &o->daemon_timeout_ms)) {
      ++i;
    } else {
      fprintf(stderr, "vzsnmp: bad or incomplete option: %s\n", arg.c_str());
      usage(stderr);
      return kExitUsage;
    }
  }
  if (o->agentx_socket.empty() || o->socket.empty()) {
    fprintf(stderr, "vzsnmp: --agentx-socket and --socket are required\n");
    usage(stderr);
    return kExitUsage;
  }
  return -1;
}

volatile sig_atomic_t g_running = 1;

void stop(int) { g_running = 0; }

// SIGTERM and SIGINT end the main loop; they interrupt its wait.
void install_signals() {
  struct sigaction sa {};
  sa.sa_handler = stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

// The log goes to standard error, which --log points at a regular file
// opened for appending, never through a symlink.
bool open_log(const Options &o) {
  if (!o.log_file.empty()) {
    uint64_t size = 0;
    const int fd = vztools::open_log_file(o.log_file.c_str(), &size);
    if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) {
      fprintf(stderr, "vzsnmp: cannot open the log %s: %s\n", o.log_file.c_str(),
              vztools::log_open_error(errno));
      return false;
    }
    close(fd);
  }
  if (o.foreground || !o.log_file.empty()) {
    vzsnmp::log_to_stderr_stamped();
  } else {
    vzsnmp::log_to_syslog(kAppName);
  }
  return true;
}

void configure_agent(const Options &o) {
  // The subagent names no object by its descriptor, so it loads no MIB
  // module (and says nothing of standard ones the machine lacks).
  setenv("MIBS", "", 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 1);
  netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET,
                        o.agentx_socket.c_str());
  // The subagent keeps no state of its own between runs.
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
}

template <typename T>
void register_table(int cache_seconds) {
  if (cache_seconds > 0) {
    vzsnmp::register_cached_table<T>(cache_seconds);
  } else {
    vzsnmp::register_direct_table<T>();
  }
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (const int rc = parse(argc, argv, &o); rc >= 0) return rc;
  if (plat_set_socket_path(o.socket.c_str()) != 0) {
    fprintf(stderr, "vzsnmp: the socket path is too long: %s\n", o.socket.c_str());
    return kExitUsage;
  }
  vzsnmp::set_daemon_socket_name(o.socket);
  vzsnmp::set_daemon_timeout_ms(static_cast<uint32_t>(o.daemon_timeout_ms));
  if (!open_log(o)) return 1;
  configure_agent(o);
  if (!o.foreground && netsnmp_daemonize(1, !o.log_file.empty()) != 0) {
    snmp_log(LOG_ERR, "vzsnmp: cannot go to the background\n");
    return 1;
  }
  install_signals();

  init_agent(kAppName);
  // After init_agent, which sets the library's default interval.
  netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_PING_INTERVAL,
                     kPingSeconds);
  vzsnmp::register_scalars();
  register_table<vzsnmp::TrustpointTable>(o.cache_seconds);
  register_table<vzsnmp::KeyPairTable>(o.cache_seconds);
  register_table<vzsnmp::FilterMapTable>(o.cache_seconds);
  register_table<vzsnmp::IssuerMapTable>(o.cache_seconds);
  register_table<vzsnmp::RemoteStoreTable>(o.cache_seconds);
  register_table<vzsnmp::OpParamsTable>(o.cache_seconds);
  vzsnmp::register_state_objects();
  vzsnmp::register_change_objects();
  vzsnmp::watch_master_agent(o.agentx_socket, kPingSeconds);
  init_snmp(kAppName);
  vzsnmp::check_master_agent();
  snmp_log(LOG_INFO, "vzsnmp: serving the daemon at %s through the master agent at %s\n",
           o.socket.c_str(), o.agentx_socket.c_str());
  vzsnmp::start_change_feed({o.socket, o.state_file, o.daemon_timeout_ms});

  while (g_running) agent_check_and_process(1);

  snmp_log(LOG_INFO, "vzsnmp: stopping\n");
  vzsnmp::stop_change_feed();
  vzsnmp::release_tables();
  snmp_shutdown(kAppName);
  return 0;
}
