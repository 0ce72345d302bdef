# deb.cmake: Debian packages with `cpack -G DEB`, one per component:
#   libvererarevoziz0      runtime      the library (SONAME libvererarevoziz.so.0)
#   libvzplatform0         platform     the stand-in platform library; a switch
#                                       brings its own, so it is a package apart
#   libvererarevoziz-dev   development  headers, linker names, .pc, CMake package
#   vererarevoziz-daemon   daemon       vzd, vzcfg (and vzsnmp), units, pages,
#                                       completion, maintainer scripts
#   libvzplatform-cluster0 cluster      the platform's cluster module (etcd
#                                       backend over gRPC), in builds with it
# Dependencies on the system's shared libraries come from dpkg-shlibdeps;
# the library packages carry shlibs files for programs built against them.
set(VZ_DEB_RELEASE 1)
set(VZ_DEB_VERSION ${PROJECT_VERSION}-${VZ_DEB_RELEASE})
set(VZ_DEB_MAINTAINER "vererarevoziz developers <packaging@vererarevoziz.example.org>")
string(TIMESTAMP VZ_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vererarevoziz)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VZ_DEB_MAINTAINER}")
# Each package's description is its own: the first line is the synopsis,
# the lines after it the extended description, written without a leading
# space (cpack adds the one that makes them a paragraph apt word-wraps; a
# second would make them verbatim). No CPACK_PACKAGE_DESCRIPTION_SUMMARY:
# cpack would put it before each package's own synopsis.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime platform development daemon)
if(TARGET vzplatform_cluster)
  list(APPEND CPACK_COMPONENTS_ALL cluster)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VZ_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# dpkg-shlibdeps finds the project's own libraries where they are built.
get_target_property(vz_lib_dir vererarevoziz BINARY_DIR)
get_target_property(vz_plat_dir vzplatform BINARY_DIR)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${vz_lib_dir} ${vz_plat_dir})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvererarevoziz0)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libvzplatform0 (= ${VZ_DEB_VERSION})")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "certificate-enrolment configuration tables - shared library
The configuration library of a switch's certificate-enrolment daemon keeps
trustpoints, RSA key pairs, certificate filter maps, issuer maps, remote
certificate-store settings and operation parameters as tables in two
persistent databases, walks them in SNMP label order and carries requests
to the daemon, behind an exact C interface.")

# The libraries' packages run ldconfig through dpkg's trigger. The
# library's symbols file lists exactly its exported names (the exports
# test holds it to cmake/exported_names.txt), each there since the first
# version; the platform library exports C++ names and has none.
set(VZ_DEB_SYMBOLS ${CMAKE_BINARY_DIR}/deb-control/symbols)
list(TRANSFORM VZ_EXPORTED_NAMES REPLACE "^(.+)$" " \\1@Base ${PROJECT_VERSION}"
     OUTPUT_VARIABLE vz_symbol_lines)
list(JOIN vz_symbol_lines "\n" vz_symbol_lines)
file(WRITE ${VZ_DEB_SYMBOLS}
  "libvererarevoziz.so.${PROJECT_VERSION_MAJOR} libvererarevoziz0 #MINVER#\n"
  "* Build-Depends-Package: libvererarevoziz-dev\n"
  "${vz_symbol_lines}\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/deb/triggers
    ${VZ_DEB_SYMBOLS})

set(CPACK_DEBIAN_PLATFORM_PACKAGE_NAME libvzplatform0)
set(CPACK_DEBIAN_PLATFORM_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_PLATFORM_DESCRIPTION
  "stand-in switch platform services for the certificate-enrolment tables
Storage on LMDB, a trace facility, a message service and the VDC number:
the services the configuration library expects from a switch, for
machines that do not provide their own.")

set(CPACK_DEBIAN_PLATFORM_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/deb/triggers)

# The cluster module is opened by the platform library with dlopen, only
# on the cluster, so the platform package does not depend on it. Its own
# dependencies on the gRPC and protobuf libraries (libgrpc++1.51,
# libgrpc29, libprotobuf32 on Debian 12) come from dpkg-shlibdeps, which
# reads them off the module.
set(CPACK_DEBIAN_CLUSTER_PACKAGE_NAME libvzplatform-cluster0)
set(CPACK_DEBIAN_CLUSTER_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_CLUSTER_PACKAGE_DEPENDS "libvzplatform0 (= ${VZ_DEB_VERSION})")
set(CPACK_DEBIAN_CLUSTER_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/deb/triggers)
set(CPACK_COMPONENT_CLUSTER_DESCRIPTION
  "stand-in switch platform services - replicated storage module
The storage service's etcd backend, its client and the writer's election
that keeps one writer across machines: a module the platform library loads
only when its storage is set to the cluster, so that machines on the local
store need neither it nor its client libraries.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvererarevoziz-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "libvererarevoziz0 (= ${VZ_DEB_VERSION}), libvzplatform0 (= ${VZ_DEB_VERSION})")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "certificate-enrolment configuration tables - development files
The C header of the configuration library and the platform contracts a
port implements, with a pkg-config file (vererarevoziz.pc) and a CMake
package (find_package(vererarevoziz CONFIG)).")

set(CPACK_DEBIAN_DAEMON_PACKAGE_NAME vererarevoziz-daemon)
set(CPACK_DEBIAN_DAEMON_PACKAGE_SECTION admin)
# dpkg-shlibdeps names the system's libraries; the project's own, built
# beside the programs, are named here at the version built together.
# procps gives the /bin/kill of vzd.service's reload.
set(CPACK_DEBIAN_DAEMON_PACKAGE_DEPENDS
  "libvererarevoziz0 (= ${VZ_DEB_VERSION}), libvzplatform0 (= ${VZ_DEB_VERSION}), init-system-helpers (>= 1.54~), procps")
set(CPACK_COMPONENT_DAEMON_DESCRIPTION
  "certificate-enrolment configuration daemon and operator tool
vzd serves a switch's public-key infrastructure configuration over a local
socket under systemd, keeping its databases in /var/lib/vererarevoziz;
vzcfg configures and inspects it, through the daemon or directly on the
database files.")
if(TARGET vzsnmp)
  string(APPEND CPACK_COMPONENT_DAEMON_DESCRIPTION
    "\nvzsnmp shows the tables to snmpd as an AgentX subagent.")
endif()

# Maintainer scripts of the daemon package, for the units this build has.
set(VZ_DEB_SCRIPTS ${CMAKE_BINARY_DIR}/deb-scripts)
list(JOIN VZ_UNITS " " VZ_UNITS_WORDS)
set(VZ_UNITS_SAVED "${VZ_UNITS}")
set(VZ_UNITS "${VZ_UNITS_WORDS}")
foreach(script postinst prerm postrm)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/deb/${script}.in ${VZ_DEB_SCRIPTS}/${script}
    @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
endforeach()
set(VZ_UNITS "${VZ_UNITS_SAVED}")
set(CPACK_DEBIAN_DAEMON_PACKAGE_CONTROL_EXTRA
  ${VZ_DEB_SCRIPTS}/postinst ${VZ_DEB_SCRIPTS}/prerm ${VZ_DEB_SCRIPTS}/postrm)

# Every package carries the copyright file and a Debian changelog.
configure_file(${CMAKE_SOURCE_DIR}/packaging/deb/changelog.in
  ${CMAKE_BINARY_DIR}/deb-doc/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/deb-doc/changelog.Debian.gz
  COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/deb-doc/changelog.Debian
  DEPENDS ${CMAKE_BINARY_DIR}/deb-doc/changelog.Debian VERBATIM)
add_custom_target(deb_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/deb-doc/changelog.Debian.gz)
foreach(component ${CPACK_COMPONENTS_ALL})
  string(TOUPPER ${component} upper)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/deb/copyright
                ${CMAKE_BINARY_DIR}/deb-doc/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
    COMPONENT ${component})
endforeach()

# cpack checks first that the tools the DEB generator needs are there.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/deb_prereqs.cmake)

include(CPack)

# The packages are built, checked with lintian, unpacked into a throwaway
# root and vzcfg --help is run from there.
find_program(DPKG_DEB dpkg-deb)
find_program(LINTIAN lintian)
if(DPKG_DEB AND VZ_NATIVE_HOST AND NOT VZ_SANITIZE)
  add_test(NAME debian_packages
    COMMAND ${CMAKE_SOURCE_DIR}/tests/packaging/deb_test.sh ${CMAKE_BINARY_DIR}
            ${CMAKE_BINARY_DIR}/deb-check ${CMAKE_SOURCE_DIR}/packaging/deb/lintian-expected)
  set_tests_properties(debian_packages PROPERTIES LABELS packaging TIMEOUT 900)
endif()
