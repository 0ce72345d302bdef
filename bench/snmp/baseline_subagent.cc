// baseline_subagent.cc: the SNMP benchmark's baseline, a subagent that
// serves the same four tables as vzsnmp, of the same shape, from memory:
// it reads every row from the daemon once at start into net-snmp's
// table-data helper and never asks the daemon again. A walk through it
// costs what SNMP itself costs (the manager, snmpd, AgentX and the table
// helpers), so vzsnmp's time over it is what vzsnmp's own path adds.
//
//   vzsnmp_baseline --agentx-socket PATH --socket PATH -f --log FILE
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mib_tables.h"
#include "net_snmp.h"
#include "table_handlers.h"
#include "vzplat/settings.h"

namespace {

volatile sig_atomic_t g_running = 1;
void stop(int) { g_running = 0; }

}  // namespace

int main(int argc, char **argv) {
  std::string agentx, socket, log;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--agentx-socket") == 0)
      agentx = argv[++i];
    else if (std::strcmp(argv[i], "--socket") == 0)
      socket = argv[++i];
    else if (std::strcmp(argv[i], "--log") == 0)
      log = argv[++i];
  }
  if (agentx.empty() || socket.empty() || log.empty()) {
    std::fprintf(stderr,
                 "usage: vzsnmp_baseline --agentx-socket PATH --socket PATH -f --log FILE\n");
    return 2;
  }
  const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) return 1;
  plat_set_socket_path(socket.c_str());
  setenv("MIBS", "", 1);
  snmp_enable_stderrlog();
  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 1);
  netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET, agentx.c_str());
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
  struct sigaction sa {};
  sa.sa_handler = stop;
  sigaction(SIGTERM, &sa, nullptr);

  init_agent("vzsnmp_baseline");
  const bool loaded = vzsnmp::register_memory_table<vzsnmp::TrustpointTable>() &&
                      vzsnmp::register_memory_table<vzsnmp::KeyPairTable>() &&
                      vzsnmp::register_memory_table<vzsnmp::FilterMapTable>() &&
                      vzsnmp::register_memory_table<vzsnmp::IssuerMapTable>();
  if (!loaded) {
    snmp_log(LOG_ERR, "vzsnmp_baseline: cannot read the tables from %s\n", socket.c_str());
    return 1;
  }
  init_snmp("vzsnmp_baseline");
  while (g_running) agent_check_and_process(1);
  vzsnmp::release_tables();
  snmp_shutdown("vzsnmp_baseline");
  return 0;
}
