# deb.cmake: Debian packages with `cpack -G DEB`, one per component:
#   libvererarevoziz0      runtime      the library (SONAME libvererarevoziz.so.0)
#   libvzplatform0         platform     the stand-in platform library; a switch
#                                       brings its own, so it is a package apart
#   libvererarevoziz-dev   development  headers, linker names, .pc, CMake package
#   vererarevoziz-daemon   daemon       vzd, vzcfg (and vzsnmp), units, pages,
#                                       completion, maintainer scripts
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
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "certificate-enrolment configuration tables")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime platform development daemon)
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
  "certificate-enrolment configuration tables: shared library
 The configuration library of a switch's certificate-enrolment daemon:
 trustpoints, RSA key pairs, certificate filter maps, issuer maps, remote
 certificate-store settings and operation parameters kept as tables in two
 persistent databases, with SNMP label-order walks and a request client,
 behind an exact C interface.")

# The libraries' packages run ldconfig through dpkg's trigger.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/deb/triggers)

set(CPACK_DEBIAN_PLATFORM_PACKAGE_NAME libvzplatform0)
set(CPACK_DEBIAN_PLATFORM_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_PLATFORM_DESCRIPTION
  "stand-in platform library for the certificate-enrolment tables
 Storage on LMDB, trace facility, message service and VDC number: the
 platform services the configuration library uses, for machines that are
 not a switch providing its own.")

set(CPACK_DEBIAN_PLATFORM_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/deb/triggers)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvererarevoziz-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "libvererarevoziz0 (= ${VZ_DEB_VERSION}), libvzplatform0 (= ${VZ_DEB_VERSION})")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "certificate-enrolment configuration tables: development files
 The C header of the configuration library and the platform contracts a
 port implements, with a pkg-config file (vererarevoziz.pc) and a CMake
 package (find_package(vererarevoziz CONFIG)).")

set(CPACK_DEBIAN_DAEMON_PACKAGE_NAME vererarevoziz-daemon)
set(CPACK_DEBIAN_DAEMON_PACKAGE_SECTION admin)
# dpkg-shlibdeps names the system's libraries; the project's own, built
# beside the programs, are named here at the version built together.
set(CPACK_DEBIAN_DAEMON_PACKAGE_DEPENDS
  "libvererarevoziz0 (= ${VZ_DEB_VERSION}), libvzplatform0 (= ${VZ_DEB_VERSION}), init-system-helpers (>= 1.54~)")
set(CPACK_COMPONENT_DAEMON_DESCRIPTION
  "certificate-enrolment configuration daemon and operator tool
 vzd serves the certificate-enrolment configuration tables over a local
 socket under systemd; vzcfg configures and inspects them, through the
 daemon or directly on its database files.")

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
foreach(component runtime platform development daemon)
  string(TOUPPER ${component} upper)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/deb/copyright
                ${CMAKE_BINARY_DIR}/deb-doc/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
    COMPONENT ${component})
endforeach()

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
