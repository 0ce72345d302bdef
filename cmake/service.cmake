# service.cmake: vzd's readiness notice to systemd, the service units and
# their check.
#
# libsystemd is linked in native builds only (VZ_NATIVE_EXTRAS: the 32-bit
# and cross builds have no such library); elsewhere the notices are no-ops.
if(TARGET vzd AND VZ_NATIVE_EXTRAS)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(SYSTEMD IMPORTED_TARGET libsystemd)
  endif()
  if(SYSTEMD_FOUND)
    target_compile_definitions(vzd PRIVATE VZ_HAVE_SYSTEMD)
    target_link_libraries(vzd PRIVATE PkgConfig::SYSTEMD)
    add_test(NAME vzd_notify_protocol
      COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/packaging/notify_test.py $<TARGET_FILE:vzd>)
    set_tests_properties(vzd_notify_protocol PROPERTIES LABELS packaging)
  else()
    message(STATUS "libsystemd not found: vzd will not notify systemd")
  endif()
endif()

# A store that cannot be read ends vzd with this status; systemd does not
# restart it then.
set(VZ_EXIT_STORE_UNREADABLE 78)

# The units name the programs by their installed paths, so they are written
# at install time, when the prefix is known (cpack installs under /usr).
# Units go where this system's systemd looks for packaged ones.
set(VZ_UNITS vzd.service)
if(TARGET vzsnmp)
  list(APPEND VZ_UNITS vzsnmp.service)
endif()
set(VZ_UNIT_SOURCE ${CMAKE_SOURCE_DIR}/packaging/systemd)
set(VZ_UNIT_BUILD ${CMAKE_BINARY_DIR}/units)
install(CODE "
  set(VZ_SBINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
  set(VZ_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(VZ_EXIT_STORE_UNREADABLE ${VZ_EXIT_STORE_UNREADABLE})
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(unit_dir /lib/systemd/system)
  else()
    set(unit_dir \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
  endif()
  # Installs into different roots may run at once (the tests do): each
  # writes its units in a folder of its own.
  string(MD5 root_key \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  foreach(unit ${VZ_UNITS})
    configure_file(${VZ_UNIT_SOURCE}/\${unit}.in ${VZ_UNIT_BUILD}/\${root_key}/\${unit} @ONLY)
    file(INSTALL ${VZ_UNIT_BUILD}/\${root_key}/\${unit} DESTINATION \"\${unit_dir}\"
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()
" COMPONENT daemon)

# systemd-analyze verify checks the units as written for this build tree:
# the programs it names must exist, so they name the built ones.
find_program(SYSTEMD_ANALYZE systemd-analyze)
if(SYSTEMD_ANALYZE AND VZ_NATIVE_HOST)
  add_test(NAME service_units_verify
    COMMAND ${CMAKE_SOURCE_DIR}/tests/packaging/verify_units.sh ${SYSTEMD_ANALYZE}
            ${VZ_UNIT_SOURCE} ${CMAKE_BINARY_DIR}/units-verify $<TARGET_FILE_DIR:vzd>
            ${VZ_EXIT_STORE_UNREADABLE} ${VZ_UNITS})
  set_tests_properties(service_units_verify PROPERTIES LABELS packaging)
endif()
