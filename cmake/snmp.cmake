# snmp.cmake: whether the SNMP subagent (tools/vzsnmp), its tests and its
# benchmark are built.
#
# net-snmp's development package exists for the native architecture only,
# so they build where the native-only parts do (VZ_NATIVE_EXTRAS) and
# net-snmp's agent library is found; any other build configures without
# them. Sets VZ_SNMP and, when on, NETSNMP_INCLUDE_DIR and NETSNMP_LIBRARIES.
set(VZ_SNMP OFF)
if(VZ_NATIVE_EXTRAS)
  find_path(NETSNMP_INCLUDE_DIR NAMES net-snmp/agent/net-snmp-agent-includes.h)
  find_library(NETSNMP_AGENT_LIBRARY NAMES netsnmpagent)
  find_library(NETSNMP_LIBRARY NAMES netsnmp)
  if(NETSNMP_INCLUDE_DIR AND NETSNMP_AGENT_LIBRARY AND NETSNMP_LIBRARY)
    set(VZ_SNMP ON)
    set(NETSNMP_LIBRARIES ${NETSNMP_AGENT_LIBRARY} ${NETSNMP_LIBRARY})
  endif()
endif()
message(STATUS "SNMP subagent: ${VZ_SNMP}")
