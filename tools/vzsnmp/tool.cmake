# The subagent is built on net-snmp's agent library (cmake/snmp.cmake).
target_include_directories(vzsnmp SYSTEM PRIVATE ${NETSNMP_INCLUDE_DIR})
target_link_libraries(vzsnmp PRIVATE ${NETSNMP_LIBRARIES})
