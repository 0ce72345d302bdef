# For a cross build (the toolchain sets VZ_CROSS_DEBIAN_ARCH): fetches the
# Debian packages of the target's libraries with `apt-get download` and
# unpacks them with `dpkg -x` into a sysroot under the build folder; nothing
# is installed on the machine. Needs the architecture added to dpkg and the
# package lists updated (.ci/install-deps does both). The sysroot joins the
# find root and the programs' RPATH.
if(NOT VZ_CROSS_DEBIAN_ARCH)
  return()
endif()

set(VZ_CROSS_PACKAGES liblmdb0 liblmdb-dev)
set(VZ_SYSROOT ${CMAKE_BINARY_DIR}/sysroot)
set(VZ_SYSROOT_STAMP ${VZ_SYSROOT}/.unpacked)

if(NOT EXISTS ${VZ_SYSROOT_STAMP})
  set(debs ${CMAKE_BINARY_DIR}/sysroot-debs)
  file(REMOVE_RECURSE ${debs} ${VZ_SYSROOT})
  file(MAKE_DIRECTORY ${debs} ${VZ_SYSROOT})
  list(TRANSFORM VZ_CROSS_PACKAGES APPEND ":${VZ_CROSS_DEBIAN_ARCH}" OUTPUT_VARIABLE wanted)
  execute_process(COMMAND apt-get download ${wanted}
                  WORKING_DIRECTORY ${debs} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "apt-get download ${wanted} failed: run .ci/install-deps as root "
                        "(it adds the ${VZ_CROSS_DEBIAN_ARCH} architecture and updates the lists)")
  endif()
  file(GLOB deb_files ${debs}/*.deb)
  foreach(deb ${deb_files})
    execute_process(COMMAND dpkg -x ${deb} ${VZ_SYSROOT} COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  file(TOUCH ${VZ_SYSROOT_STAMP})
endif()

list(APPEND CMAKE_FIND_ROOT_PATH ${VZ_SYSROOT})
set(VZ_SYSROOT_LIB_DIR ${VZ_SYSROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
add_link_options("LINKER:-rpath,${VZ_CROSS_LIBC_DIR}:${VZ_SYSROOT_LIB_DIR}")
