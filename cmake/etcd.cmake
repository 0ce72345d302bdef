# etcd.cmake: whether the storage service's etcd backend (platform/etcd_*.cc,
# platform/pss2_etcd*.cc), its cluster tests and its benchmark are built.
#
# libcurl's development package and the cluster's programs are installed
# for the native architecture only, so the backend builds where the
# native-only parts do (VZ_NATIVE_EXTRAS) and libcurl is found; any other
# build configures without it, and there VZ_PLATFORM_STORE=etcd is refused.
# Sets VZ_ETCD and, when on, adds the backend's sources to
# VZ_PLATFORM_SOURCES; when off, removes them.
option(VZ_ETCD "Build the storage service's etcd backend (libcurl)" ${VZ_NATIVE_EXTRAS})
file(GLOB VZ_ETCD_SOURCES CONFIGURE_DEPENDS platform/etcd_*.cc platform/pss2_etcd*.cc)
if(VZ_ETCD)
  find_package(CURL QUIET)
  if(NOT CURL_FOUND)
    message(STATUS "libcurl not found: the etcd backend is not built")
    set(VZ_ETCD OFF)
  endif()
endif()
if(NOT VZ_ETCD AND VZ_ETCD_SOURCES)
  list(REMOVE_ITEM VZ_PLATFORM_SOURCES ${VZ_ETCD_SOURCES})
endif()
message(STATUS "etcd backend: ${VZ_ETCD}")
