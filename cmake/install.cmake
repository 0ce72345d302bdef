# install.cmake: what `cmake --install` puts where, in components:
#   runtime      the shared library
#   platform     the stand-in platform library
#   cluster      the platform's cluster module (libvzplatform_cluster.so,
#                cmake/etcd.cmake), beside the platform library, which opens
#                it only on the cluster
#   development  the headers, the linker names, vererarevoziz.pc and the
#                CMake package (find_package(vererarevoziz CONFIG))
#   daemon       vzd, vzcfg, vzsnmp and the MIB when they are built, and the
#                service units, manual pages and shell completion
#                (cmake/service.cmake, cmake/docs.cmake add those)
# The Debian packages (cmake/deb.cmake) are cut along the same lines.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Stripping (cpack, cmake --install --strip) also drops the .comment and
# .note sections, as Debian's dh_strip does.
if(CMAKE_STRIP)
  set(VZ_STRIP ${CMAKE_BINARY_DIR}/vz-strip)
  file(CONFIGURE OUTPUT ${VZ_STRIP} @ONLY CONTENT
    "#!/bin/sh\nexec '@CMAKE_STRIP@' --remove-section=.comment --remove-section=.note \"$@\"\n")
  file(CHMOD ${VZ_STRIP} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
       GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_STRIP ${VZ_STRIP})
endif()

# The library's interface version is project()'s major number: the SONAME
# changes when, and only when, the ABI guard (cmake/abi.cmake) says it must.
foreach(lib vererarevoziz vzplatform)
  set_target_properties(${lib} PROPERTIES VERSION ${PROJECT_VERSION}
                        SOVERSION ${PROJECT_VERSION_MAJOR})
endforeach()

# Include directories given as source paths hold only in the build tree;
# an installed target finds the headers under includedir.
function(vz_install_interface target)
  get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
  set(wrapped "")
  foreach(dir IN LISTS dirs)
    if(dir MATCHES "^\\$<")
      list(APPEND wrapped "${dir}")
    else()
      list(APPEND wrapped "$<BUILD_INTERFACE:${dir}>")
    endif()
  endforeach()
  list(APPEND wrapped "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${wrapped}")
endfunction()
vz_install_interface(vererarevoziz)
vz_install_interface(vzplatform)

install(TARGETS vererarevoziz EXPORT vererarevozizTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          COMPONENT runtime NAMELINK_COMPONENT development)
install(TARGETS vzplatform EXPORT vererarevozizTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          COMPONENT platform NAMELINK_COMPONENT development)
install(FILES include/vererarevoziz.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
# The storage, trace, message and settings contracts a port of the platform
# implements; the message service's wire layout stays private to it.
file(GLOB VZ_PLATFORM_HEADERS ${CMAKE_SOURCE_DIR}/platform/include/vzplat/*.h)
list(FILTER VZ_PLATFORM_HEADERS EXCLUDE REGEX "/msg_wire\\.h$")
install(FILES ${VZ_PLATFORM_HEADERS}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vzplat COMPONENT development)

# --- Finding the library: pkg-config and a CMake package. -------------------
# The .pc file names the prefix it is installed under, literally, so that
# pkg-config drops the system's own directories (-I/usr/include) as its
# users expect; it is written at install time, when the prefix is known
# (cpack installs under /usr). A staging root is reached with pkg-config's
# PKG_CONFIG_SYSROOT_DIR. The template is filled in two steps: the build's
# directories now, the prefix at install time.
set(VZ_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(VZ_PC_BUILD ${CMAKE_BINARY_DIR}/pkgconfig)
set(VZ_PC_PREFIX "@VZ_PC_PREFIX@")
configure_file(${CMAKE_SOURCE_DIR}/packaging/vererarevoziz.pc.in
  ${VZ_PC_BUILD}/vererarevoziz.pc.in @ONLY)
install(CODE "
  set(VZ_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  # Installs into different roots may run at once (the tests do): each
  # writes its file in a folder of its own.
  string(MD5 root_key \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  configure_file(${VZ_PC_BUILD}/vererarevoziz.pc.in ${VZ_PC_BUILD}/\${root_key}/vererarevoziz.pc
                 @ONLY)
  file(INSTALL ${VZ_PC_BUILD}/\${root_key}/vererarevoziz.pc
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${VZ_PC_DIR}\"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
" COMPONENT development)

set(VZ_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vererarevoziz)
install(EXPORT vererarevozizTargets NAMESPACE vererarevoziz::
  DESTINATION ${VZ_CMAKE_DIR} COMPONENT development)
configure_package_config_file(${CMAKE_SOURCE_DIR}/packaging/vererarevozizConfig.cmake.in
  ${CMAKE_BINARY_DIR}/vererarevozizConfig.cmake INSTALL_DESTINATION ${VZ_CMAKE_DIR})
# Until the first major release a minor step may change the interface;
# the SONAME and this file follow the same major number.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/vererarevozizConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/vererarevozizConfig.cmake
              ${CMAKE_BINARY_DIR}/vererarevozizConfigVersion.cmake
  DESTINATION ${VZ_CMAKE_DIR} COMPONENT development)

# --- Programs. --------------------------------------------------------------
foreach(tool vzd vzcfg vzsnmp)
  if(TARGET ${tool})
    target_compile_definitions(${tool} PRIVATE VZ_VERSION="${PROJECT_VERSION}")
  endif()
endforeach()
if(TARGET vzd)
  install(TARGETS vzd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT daemon)
endif()
foreach(tool vzcfg vzsnmp)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT daemon)
  endif()
endforeach()
# The project's own MIB module only: the base modules beside it in mibs/
# are partial stand-ins that must not shadow the system's full ones.
file(GLOB VZ_MIBS ${CMAKE_SOURCE_DIR}/mibs/VERERAREVOZIZ-*)
if(VZ_MIBS)
  install(FILES ${VZ_MIBS} DESTINATION ${CMAKE_INSTALL_DATADIR}/snmp/mibs COMPONENT daemon)
endif()

# A program outside the tree builds and runs against a staging install,
# found once through the CMake package and once through pkg-config.
if(VZ_NATIVE_HOST AND NOT VZ_SANITIZE)
  add_test(NAME installed_library_consumer
    COMMAND ${CMAKE_SOURCE_DIR}/tests/consumer/run.sh ${CMAKE_BINARY_DIR}
            ${CMAKE_BINARY_DIR}/consumer-check ${PROJECT_VERSION})
  set_tests_properties(installed_library_consumer PROPERTIES LABELS packaging)
endif()
