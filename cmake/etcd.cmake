# etcd.cmake: whether the cluster module is built: platform/cluster/ (the
# storage service's etcd backend, its client over libcurl, its sign-in and
# the writer's election) as the shared object libvzplatform_cluster.so,
# which the platform library opens at the first use of the cluster
# (platform/cluster_module.h), so that a process on LMDB maps neither it
# nor libcurl. Its cluster tests and its benchmark are built with it.
#
# libcurl's development package and the cluster's programs are installed
# for the native architecture only, so the module builds where the
# native-only parts do (VZ_NATIVE_EXTRAS) and libcurl is found; any other
# build configures without it, and there VZ_PLATFORM_STORE=etcd is refused.
# Sets VZ_ETCD; vz_cluster_module() defines the target once the platform
# library is.
option(VZ_ETCD "Build the cluster module: the storage service's etcd backend (libcurl)"
       ${VZ_NATIVE_EXTRAS})
if(VZ_ETCD)
  find_package(CURL QUIET)
  if(NOT CURL_FOUND)
    message(STATUS "libcurl not found: the etcd backend is not built")
    set(VZ_ETCD OFF)
  endif()
endif()
message(STATUS "etcd backend: ${VZ_ETCD}")

# The module beside the platform library, in the build tree as in the
# install (its own install component, "cluster"). It takes the settings
# and the storage service's shared helpers from the platform library.
function(vz_cluster_module)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/cluster/*.cc)
  add_library(vzplatform_cluster SHARED ${sources})
  target_include_directories(vzplatform_cluster PRIVATE ${CMAKE_SOURCE_DIR}/platform
                             ${CMAKE_SOURCE_DIR}/platform/cluster ${LMDB_INCLUDE_DIR})
  target_compile_options(vzplatform_cluster PRIVATE ${VZ_WARNINGS})
  target_compile_definitions(vzplatform_cluster PRIVATE
                             VZ_FAULT_INJECTION=$<BOOL:${VZ_FAULT_INJECTION}>)
  target_link_libraries(vzplatform_cluster PRIVATE vzplatform CURL::libcurl ${LMDB_LIBRARY}
                        pthread)
  target_link_options(vzplatform_cluster PRIVATE -Wl,--no-undefined)
  # Versioned as the platform library is; the platform opens it by SONAME.
  set_target_properties(vzplatform_cluster PROPERTIES VERSION ${PROJECT_VERSION}
                        SOVERSION ${PROJECT_VERSION_MAJOR})
  target_compile_definitions(vzplatform PRIVATE VZ_ETCD=1
    VZ_CLUSTER_MODULE_FILE="libvzplatform_cluster.so.${PROJECT_VERSION_MAJOR}")
  install(TARGETS vzplatform_cluster LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          COMPONENT cluster NAMELINK_SKIP)
endfunction()
