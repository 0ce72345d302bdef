// subagent_log.h: the subagent's log lines and what they say of its link
// to the master agent.
//
// On standard error (-f, --log FILE) every line starts with its UTC time
// to the millisecond, "2026-12-26T03:20:21.123Z "; syslog stamps lines
// itself. net-snmp tries the AgentX socket again every ping interval while
// the master agent is not there, and its own line for a failed connect
// names no reason and comes at every try; watch_master_agent replaces it
// by one line that names the reason (the error of the same connect, made
// once more by hand, since net-snmp drops it) and says that the subagent
// keeps trying, and by one line when it is connected again.
#ifndef VZSNMP_SUBAGENT_LOG_H_
#define VZSNMP_SUBAGENT_LOG_H_

#include <string>

namespace vzsnmp {

// Sends net-snmp's log, and so every snmp_log line, to standard error,
// stamped, or to syslog as ident (facility daemon). Either way the lines
// net-snmp writes for each notification about an SNMPv1 form of it (which
// a subagent never sends) are left out.
void log_to_stderr_stamped();
void log_to_syslog(const char *ident);

// Before init_snmp: takes over net-snmp's lines for a failed AgentX
// connect to socket, retried every retry_seconds.
void watch_master_agent(const std::string &socket, int retry_seconds);
// After init_snmp: says at once when the first connect failed.
void check_master_agent();
// Whether the subagent is registered with the master agent now.
bool master_agent_connected();
// Whether the master agent answers a ping now. The master agent answers
// each request of the session in turn, so an answer means it has taken
// every notification sent before the ping; net-snmp's send_v2trap reports
// nothing of them, and one handed to a master agent that died is lost.
bool master_agent_answers();

}  // namespace vzsnmp

#endif  // VZSNMP_SUBAGENT_LOG_H_
