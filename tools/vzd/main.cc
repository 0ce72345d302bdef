// main.cc: the certificate-enrolment daemon's entry point.
//
//   vzd [--conf URI] [--debug URI] [--socket PATH] [--trust-uid UID]...
//       [--log FILE] [--log-max-bytes N] [--trace-hist LEVELS]
//       [--trace-print LEVELS] [--no-repair] [--audit-max-bytes N]
//       [--audit-keep K] [--stream-queue-bytes N]
//   vzd --help | --version
//
// It names its two databases (relative URIs live in the platform data
// directory), sets the platform's trace switches ("all", "none" or a list
// such as "102,103") and serves requests on the message service socket
// until SIGTERM. The log file is rotated to FILE.1 at N bytes (default
// 10 MiB; 0: never). Every write's change record goes to the audit trail
// beside the configuration database (common/audit_trail.h), kept to K
// rotated files of N bytes. What can refuse the start (the command line, the log
// file, the socket and its directory) is checked before the databases'
// writer locks and start-up check, so a refused start changes no database.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "changes.h"
#include "common/audit_trail.h"
#include "common/files.h"
#include "log.h"
#include "server.h"
#include "startup.h"
#include "vererarevoziz.h"
#include "vzplat/settings.h"
#include "writer_role.h"

namespace {

struct Options {
  std::string conf = "conf.db";
  std::string debug = "debug.db";
  std::string log_file;
  bool repair = true;
  uint64_t log_max_bytes = vzd::kLogDefaultMaxBytes;
  vztools::TrailOptions trail;
  vzd::ServerOptions server;
};

#ifndef VZ_VERSION
#define VZ_VERSION "unknown"
#endif

constexpr const char kUsage[] =
    "usage: vzd [--conf URI] [--debug URI] [--socket PATH] [--trust-uid UID]...\n"
    "           [--log FILE] [--log-max-bytes N] [--log-level info|debug]\n"
    "           [--trace-hist LEVELS] [--trace-print LEVELS] [--no-repair]\n"
    "           [--audit-max-bytes N] [--audit-keep K] [--stream-queue-bytes N]\n";

void usage() { fprintf(stderr, "%sLEVELS: all, none, or a comma list such as 102,103\n", kUsage); }

// The manual page is generated from this text: every option is listed here.
void print_help() {
  printf(
      "usage: vzd [OPTIONS]\n\n"
      "Serves the certificate-enrolment configuration tables to vzcfg and the SNMP\n"
      "agent over the message service socket until SIGTERM or SIGINT.\n\n"
      "options:\n"
      "  --conf URI             the configuration database (default conf.db)\n"
      "  --debug URI            the debug database (default debug.db)\n"
      "  --socket PATH          listen on this socket (default: the platform setting)\n"
      "  --trust-uid UID        also serve clients of this user (may be repeated; root\n"
      "                         and the daemon's own user are always served)\n"
      "  --log FILE             append the log to FILE instead of standard error\n"
      "  --log-max-bytes N      move the log file to FILE.1 before it passes N bytes\n"
      "                         (default 10485760; 0: never)\n"
      "  --log-level LEVEL      info (default): a line for each write, refusal and\n"
      "                         failure, and the count of reads served once a minute;\n"
      "                         debug: a line for every request\n"
      "  --trace-hist LEVELS    trace levels kept in the event history\n"
      "  --trace-print LEVELS   trace levels printed on standard error\n"
      "  --no-repair            at start, only report damage of the databases\n"
      "  --audit-max-bytes N    start a new audit trail file before one passes N bytes\n"
      "                         (default 16777216)\n"
      "  --audit-keep K         keep K older audit trail files, FILE.audit.1 to .K\n"
      "                         (default 4)\n"
      "  --stream-queue-bytes N\n"
      "                         a change subscriber that falls N bytes behind is told\n"
      "                         it overran and closed (default 1048576)\n"
      "  --help                 show this help and exit\n"
      "  --version              show the version and exit\n\n"
      "A bare database name lives in the platform data directory. LEVELS: all, none,\n"
      "or a comma list such as 102,103. SIGUSR1 writes the event history to the log;\n"
      "SIGHUP reopens the log file.\n"
      "Every SET, DELETE and partial set, failed ones too, is recorded in the audit\n"
      "trail FILE.audit beside the configuration database (one JSON object a line,\n"
      "read with vzcfg audit) before its answer goes out; while the trail cannot\n"
      "take records, writes are refused with PSS2_ERR_IO. Trusted clients may\n"
      "subscribe to the records as they commit (vzcfg watch).\n"
      "At start vzd takes each database's writer lock (FILE-writer) for its life, checks\n"
      "the databases and repairs their label maps and counts (after a copy aside).\n"
      "On the cluster (VZ_PLATFORM_STORE=etcd) it starts as standby, serving reads and\n"
      "refusing writes, and checks and repairs when it wins the writer's election.\n"
      "Exit status: 0 stopped by a signal, 1 the socket, the log, a writer lock or the\n"
      "daemon failed, 2 a refused command line, 78 a database cannot be read (run\n"
      "vzcfg --db FILE check; a service manager should not restart on 78).\n");
}

bool parse_u64(const char *text, uint64_t *out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char *end = nullptr;
  const unsigned long long v = strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

bool parse_u32(const char *text, uint32_t *out) {
  uint64_t v = 0;
  if (!parse_u64(text, &v) || v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool set_uri(char (&dest)[256], const std::string &uri) {
  if (uri.empty() || uri.size() >= sizeof dest) return false;
  snprintf(dest, sizeof dest, "%s", uri.c_str());
  return true;
}

// Who this daemon is, for the other writers' refusals.
std::string identity(const std::string &socket) {
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  return "vzd pid " + std::to_string(getpid()) + " on " + host + " (socket " + socket + ")";
}

// Returns 0 when the command line is good, -1 after --help or --version,
// else the exit status.
int parse(int argc, char **argv, Options *o) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "--version") {
      if (flag == "--help") {
        print_help();
      } else {
        printf("vzd %s\n", VZ_VERSION);
      }
      return -1;
    }
    if (flag == "--no-repair") {
      o->repair = false;
      continue;
    }
    if (i + 1 >= argc) {
      usage();
      return 2;
    }
    const char *value = argv[++i];
    bool ok = true;
    if (flag == "--conf") {
      o->conf = value;
    } else if (flag == "--debug") {
      o->debug = value;
    } else if (flag == "--socket") {
      o->server.socket_path = value;
    } else if (flag == "--log") {
      o->log_file = value;
    } else if (flag == "--log-level") {
      ok = std::strcmp(value, "info") == 0 || std::strcmp(value, "debug") == 0;
      o->server.log_every_request = std::strcmp(value, "debug") == 0;
    } else if (flag == "--log-max-bytes") {
      ok = parse_u64(value, &o->log_max_bytes);
    } else if (flag == "--audit-max-bytes") {
      ok = parse_u64(value, &o->trail.max_bytes) && o->trail.max_bytes > 0;
    } else if (flag == "--stream-queue-bytes") {
      uint64_t n = 0;
      ok = parse_u64(value, &n) && n >= 4096 && n <= (1ull << 30);
      o->server.stream_queue_bytes = static_cast<size_t>(n);
    } else if (flag == "--audit-keep") {
      uint32_t keep = 0;
      ok = parse_u32(value, &keep) && keep <= 100;
      o->trail.keep = keep;
    } else if (flag == "--trust-uid") {
      uint32_t uid = 0;
      ok = parse_u32(value, &uid);
      o->server.trusted_uids.push_back(static_cast<uid_t>(uid));
    } else if (flag == "--trace-hist") {
      ok = plat_set_hist_levels(value) == 0;
    } else if (flag == "--trace-print") {
      ok = plat_set_print_levels(value) == 0;
    } else {
      ok = false;
    }
    if (!ok) {
      fprintf(stderr, "vzd: bad option %s %s\n", flag.c_str(), value);
      usage();
      return 2;
    }
  }
  return 0;
}

int run(int argc, char **argv) {
  Options o;
  o.server.socket_path = plat_socket_path();
  if (const int rc = parse(argc, argv, &o); rc != 0) return rc < 0 ? 0 : rc;
  if (!set_uri(cert_en_pss_uri, o.conf) || !set_uri(cert_en_debug_pss_uri, o.debug)) {
    fprintf(stderr, "vzd: a database URI is empty or longer than 255 characters\n");
    return 2;
  }
  if (!o.log_file.empty() && !vzd::log_to_file(o.log_file.c_str(), o.log_max_bytes)) {
    fprintf(stderr, "vzd: cannot open log %s: %s\n", o.log_file.c_str(),
            vztools::log_open_error(errno));
    return 1;
  }
  // Everything that can refuse the start comes before the databases are
  // touched: a daemon that does not start has repaired nothing.
  vzd::Listener listener = vzd::open_listener(o.server.socket_path);
  if (listener.fd < 0) {
    vzd::log_close();
    return 1;
  }
  vzd::log_line("configuration database %s, debug database %s", cert_en_pss_uri,
                cert_en_debug_pss_uri);
  // Held until the serving ends: one writer at a time on each database
  // (the file locks; on the cluster the writer's election, whose check
  // runs when this daemon wins it: writer_role.h).
  int rc = vzd::role_start(
      {vztools::daemon_identity(o.server.socket_path), identity(o.server.socket_path)}, o.repair);
  if (rc == 0) {
    o.trail.path = vztools::trail_path_for(cert_en_pss_uri);
    vzd::open_changes(o.trail);
  }
  if (rc == 0) rc = vzd::run_server(o.server, &listener);
  vzd::close_changes();
  vzd::role_stop();
  vzd::close_listener(o.server.socket_path, &listener);
  vzd::log_close();
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception &e) {
    fprintf(stderr, "vzd: %s\n", e.what());
  } catch (...) {
    fprintf(stderr, "vzd: unexpected failure\n");
  }
  return 1;
}
