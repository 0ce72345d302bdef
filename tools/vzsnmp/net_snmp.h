// net_snmp.h: net-snmp's agent headers in the order they must come, for
// every source of the subagent.
#ifndef VZSNMP_NET_SNMP_H_
#define VZSNMP_NET_SNMP_H_

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
// clang-format on

#endif  // VZSNMP_NET_SNMP_H_
