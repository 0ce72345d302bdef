# test_groups.cmake: the test programs. The tests/*_test.cc files are
# compiled into one program per group rather than one each: every program
# links GoogleTest, the library's archive and the test support, and CTest
# lists its tests by running it, so each program saved is a link and a
# listing saved in every build (under qemu for s390x).
#
# A file's group follows from its name by the first matching rule of
# VZ_TEST_GROUP_RULES (a new file lands in a group with no edit here), and
# its CTest label by the rules of vz_test_label. Labels are per program
# (every test of a program gets its program's labels), so a group is split
# by label: a file labelled other than unit goes to the program
# <group>_<label>_test (or <label>_test when the group is named after its
# label), a unit file to <group>_test.
#
# A few files change their whole process and stay programs of their own:
# golden_test answers time() with a fixed clock, cmi_client_test answers
# the message service's calls itself, command_runner_test answers select(),
# and etcd_pss2_test's global environment starts a cluster for its program.

option(VZ_TEST_PCH "Precompile the headers the test programs share" ON)
# The builds whose test preset skips the heavy labels (CMakePresets.json,
# "skip-heavy") turn this off and build none of those tests.
option(VZ_TEST_HEAVY "Build the tests of the heavy labels (slow, soak, crashpoint, snmp, cluster, measure)" ON)
set(VZ_TEST_HEAVY_LABELS slow soak crashpoint snmp cluster measure)

# Pairs of a regular expression on the file's name (without .cc) and the
# group it puts the file in; the first that matches wins, no match is
# "library".
set(VZ_TEST_GROUP_RULES
  "^golden_test$"          golden
  "^cmi_client_test$"      cmi_client
  "^command_runner_test$"  command_runner
  "^etcd_pss2_test$"       etcd_pss2
  "^etcd_"                 cluster
  "^snmp_"                 snmp
  "^crashpoint_"           crashpoint
  "^soak_"                 soak
  "^platform_"             platform
  "^vzcfg_"                vzcfg
  "e2e"                    daemon
  "^(store_check|daemon_|change_|audit_|tool_|seq_state_|command_runner_|hex_|answer_order_)" tools)

# vz_test_group(<out> <name>): the group of the file named <name>.
function(vz_test_group out name)
  set(rules ${VZ_TEST_GROUP_RULES})
  while(rules)
    list(POP_FRONT rules pattern group)
    if(name MATCHES "${pattern}")
      set(${out} ${group} PARENT_SCOPE)
      return()
    endif()
  endwhile()
  set(${out} library PARENT_SCOPE)
endfunction()

# vz_test_label(<out> <name>): the CTest label of the tests of the file
# named <name> (one label each: discovered tests take a single label value).
function(vz_test_label out name)
  set(label unit)
  if(name MATCHES "_slow_test$")
    set(label slow)
  elseif(name MATCHES "^snmp_")
    set(label snmp)
  elseif(name MATCHES "^crashpoint_")
    set(label crashpoint)
  elseif(name MATCHES "^soak_")
    set(label soak)
  elseif(name MATCHES "_measure_test$")
    set(label measure)
  elseif(name MATCHES "^etcd_")
    set(label cluster)
  endif()
  set(${out} ${label} PARENT_SCOPE)
endfunction()

# vz_test_builds(<out> <name>): whether this build has what the file tests.
function(vz_test_builds out name)
  set(${out} ON PARENT_SCOPE)
  if((name MATCHES "^snmp_" AND NOT VZ_SNMP) OR (name MATCHES "^etcd_" AND NOT VZ_ETCD))
    set(${out} OFF PARENT_SCOPE)
  endif()
  # Injected faults and counted storage calls need the fault hook.
  if(NOT VZ_FAULT_INJECTION)
    file(READ ${CMAKE_SOURCE_DIR}/tests/${name}.cc text)
    if(text MATCHES "plat_fault_inject|plat_call_count|support/pss_contract.h")
      set(${out} OFF PARENT_SCOPE)
    endif()
  endif()
  # The writer's election and the daemon's roles on the cluster.
  if(name MATCHES "^etcd_(election|switchover|tools|changes|signin)" AND NOT VZ_ELECTION)
    set(${out} OFF PARENT_SCOPE)
  endif()
endfunction()

# vz_test_group_needs(<program> <group>): what a group's files build on
# beyond the test support.
function(vz_test_group_needs program group)
  # The store check and repair, the daemon's own requests, the crash
  # points, the soak, the file helpers and the end-to-end checks of the
  # audit and the stored files drive what the programs share; the
  # subagent's tests speak the change stream as a daemon would.
  if(group MATCHES "^(tools|daemon|crashpoint|soak|golden|snmp)$")
    target_link_libraries(${program} PRIVATE vz_tools_common)
  endif()
  # The subagent's notification coalescer, its state file, its reading of
  # the change numbers and of the keys are pure logic, tested in every
  # build.
  if(group STREQUAL "tools")
    target_sources(${program} PRIVATE ${CMAKE_SOURCE_DIR}/tools/vzsnmp/change_coalescer.cc
                                      ${CMAKE_SOURCE_DIR}/tools/vzsnmp/seq_state.cc
                                      ${CMAKE_SOURCE_DIR}/tools/vzsnmp/seq_tracker.cc
                                      ${CMAKE_SOURCE_DIR}/tools/vzsnmp/change_key.cc)
  endif()
  # The daemon's change-stream subscribers are tested on socket pairs.
  if(group STREQUAL "tools")
    target_sources(${program} PRIVATE ${CMAKE_SOURCE_DIR}/tools/vzd/subscribers.cc
                                      ${CMAKE_SOURCE_DIR}/tools/vzd/log.cc)
    target_include_directories(${program} PRIVATE ${CMAKE_SOURCE_DIR}/tools/vzd)
  endif()
  # The golden-file test answers its client calls with the daemon's dispatch.
  if(group STREQUAL "golden")
    target_sources(${program} PRIVATE ${CMAKE_SOURCE_DIR}/tools/vzd/dispatch.cc)
    target_link_libraries(${program} PRIVATE vererarevoziz_static)
  endif()
  # The subagent's tests run it in a private SNMP scene; its label
  # arithmetic is tested on its own, without an agent. The change records
  # on the cluster reach the subagent too.
  if(group STREQUAL "snmp")
    target_link_libraries(${program} PRIVATE vz_snmp_scene)
    target_sources(${program} PRIVATE ${CMAKE_SOURCE_DIR}/tools/vzsnmp/label_floor.cc)
    target_include_directories(${program} SYSTEM PRIVATE ${NETSNMP_INCLUDE_DIR})
  endif()
  if(group STREQUAL "cluster" AND VZ_SNMP)
    target_link_libraries(${program} PRIVATE vz_snmp_scene)
  endif()
endfunction()

# Sorts each buildable test file into its program: VZ_TEST_PROGRAMS lists
# the programs, VZ_TEST_SOURCES_<program>, VZ_TEST_GROUP_<program> and
# VZ_TEST_LABEL_<program> say what each holds.
file(GLOB VZ_TESTS CONFIGURE_DEPENDS tests/*_test.cc)
set(VZ_TEST_PROGRAMS "")
foreach(src ${VZ_TESTS})
  get_filename_component(name ${src} NAME_WE)
  vz_test_builds(builds ${name})
  if(NOT builds)
    continue()
  endif()
  vz_test_label(label ${name})
  if(label IN_LIST VZ_TEST_HEAVY_LABELS AND NOT VZ_TEST_HEAVY)
    continue()
  endif()
  vz_test_group(group ${name})
  if(label STREQUAL "unit" OR label STREQUAL group)
    set(program ${group}_test)
  else()
    set(program ${group}_${label}_test)
  endif()
  if(NOT program IN_LIST VZ_TEST_PROGRAMS)
    list(APPEND VZ_TEST_PROGRAMS ${program})
    set(VZ_TEST_GROUP_${program} ${group})
    set(VZ_TEST_LABEL_${program} ${label})
  endif()
  list(APPEND VZ_TEST_SOURCES_${program} ${src})
endforeach()

foreach(program ${VZ_TEST_PROGRAMS})
  # Every test program runs the storage service strict.
  add_executable(${program} ${VZ_TEST_SOURCES_${program}} $<TARGET_OBJECTS:vz_strict_platform>)
  target_compile_options(${program} PRIVATE ${VZ_WARNINGS} ${VZ_TEST_CODEGEN})
  target_link_libraries(${program} PRIVATE vz_test_support GTest::gtest_main pthread)
  target_compile_definitions(${program} PRIVATE
    VZ_BINARY_DIR="${CMAKE_BINARY_DIR}" VZ_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VZ_HAVE_ETCD=$<BOOL:${VZ_ETCD}> VZ_HAVE_SNMP=$<BOOL:${VZ_SNMP}>)
  vz_test_group_needs(${program} ${VZ_TEST_GROUP_${program}})
  # Programs the end-to-end tests (tests/*e2e*_test.cc) start must exist
  # before those tests run.
  if(VZ_TEST_SOURCES_${program} MATCHES "e2e[^/]*_test\\.cc")
    foreach(tool ${VZ_TOOL_DIRS})
      get_filename_component(tname ${tool} NAME)
      if(TARGET ${tname})
        add_dependencies(${program} ${tname})
      endif()
    endforeach()
  endif()
  # Named by the parameter's name or index, never its printed value (a
  # pointer's value would change the name with every run).
  set(properties LABELS "${VZ_TEST_LABEL_${program}}" TIMEOUT 600)
  # The slow tests start first: started last (a fresh build has no CTest
  # timing to order by) they would run alone at the end.
  if(VZ_TEST_LABEL_${program} STREQUAL "slow")
    list(APPEND properties COST 1000)
  endif()
  if(VZ_EMULATOR_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${VZ_EMULATOR_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${program} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES ${properties})
endforeach()

# The headers nearly every test file parses, precompiled once per build and
# shared by every test program: GoogleTest alone is a third of a small test
# file's compile time. The library group's program makes it: it builds on
# nothing beyond the test support, so its flags and definitions are the
# ones every other program has too (clang refuses a precompiled header
# made with a definition the file it serves lacks). It saves about 40 % of
# a GCC build's test compile time too. GCC 12 loses the system-header status
# of what comes from a precompiled header, so a false -Warray-bounds inside
# libstdc++'s string code, which system headers keep quiet, can surface in
# a test: building the string by append() instead of operator+ avoids it
# (tests/support/label_tables.h), or configure with -DVZ_TEST_PCH=OFF.
set(VZ_TEST_PCH_DONOR library_test)
if(VZ_TEST_PCH AND TARGET ${VZ_TEST_PCH_DONOR})
  target_precompile_headers(${VZ_TEST_PCH_DONOR} PRIVATE
    <gtest/gtest.h> <nlohmann/json.hpp> <chrono> <thread>)
  foreach(program ${VZ_TEST_PROGRAMS})
    if(NOT program STREQUAL VZ_TEST_PCH_DONOR)
      target_precompile_headers(${program} REUSE_FROM ${VZ_TEST_PCH_DONOR})
    endif()
  endforeach()
endif()
