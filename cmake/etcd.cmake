# etcd.cmake: whether the cluster module is built: platform/cluster/ (the
# storage service's etcd backend, its client of etcd's gRPC API, its sign-in
# and the writer's election) as the shared object libvzplatform_cluster.so,
# which the platform library opens at the first use of the cluster
# (platform/cluster_module.h), so that a process on LMDB maps neither it
# nor the gRPC libraries. Its cluster tests and its benchmark are built with
# it.
#
# The client's C++ stubs are generated at build time, by protoc and gRPC's
# C++ plugin, from the API's .proto files the distribution installs with
# etcd's Go sources (and their imports from the gogo protobuf, the gateway's
# googleapis copy and protobuf's own descriptor.proto), into the build tree:
# nothing of them is kept in this repository. They are compiled once into a
# static library used only by the module.
#
# Those packages and the cluster's programs are installed for the native
# architecture only, so the module builds where the native-only parts do
# (VZ_NATIVE_EXTRAS) and all of them are found; any other build configures
# without it, and there VZ_PLATFORM_STORE=etcd is refused. Sets VZ_ETCD;
# vz_cluster_module() defines the target once the platform library is.
option(VZ_ETCD "Build the cluster module: the storage service's etcd backend (gRPC)"
       ${VZ_NATIVE_EXTRAS})

# Where each installed .proto tree is found: the name -I takes it by, the
# file under it that must be there.
set(VZ_GOCODE /usr/share/gocode/src)
set(VZ_PROTO_TREES
  "ETCD|${VZ_GOCODE}/go.etcd.io|etcd/etcdserver/etcdserverpb/rpc.proto"
  "GOGO|${VZ_GOCODE}/github.com/gogo/protobuf|gogoproto/gogo.proto"
  "GOOGLEAPIS|${VZ_GOCODE}/github.com/grpc-ecosystem/grpc-gateway/third_party/googleapis|google/api/annotations.proto"
  "PROTOBUF|/usr/include|google/protobuf/descriptor.proto")

if(VZ_ETCD)
  find_program(VZ_PROTOC protoc)
  find_program(VZ_GRPC_CPP_PLUGIN grpc_cpp_plugin)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(VZ_GRPCPP QUIET IMPORTED_TARGET grpc++ protobuf)
  endif()
  set(missing "")
  foreach(tree ${VZ_PROTO_TREES})
    string(REPLACE "|" ";" tree "${tree}")
    list(GET tree 0 name)
    list(GET tree 1 dir)
    list(GET tree 2 file)
    if(NOT EXISTS ${dir}/${file})
      list(APPEND missing ${dir}/${file})
    endif()
  endforeach()
  if(NOT VZ_PROTOC OR NOT VZ_GRPC_CPP_PLUGIN)
    list(APPEND missing "protoc and grpc_cpp_plugin")
  endif()
  if(NOT VZ_GRPCPP_FOUND)
    list(APPEND missing "grpc++ and protobuf (pkg-config)")
  endif()
  if(missing)
    message(STATUS "etcd backend not built: missing ${missing}")
    set(VZ_ETCD OFF)
  endif()
endif()
message(STATUS "etcd backend: ${VZ_ETCD}")

# The stubs of the API's services and messages, in the build tree.
function(vz_etcd_stubs)
  set(out ${CMAKE_BINARY_DIR}/etcd_stubs)
  set(includes "")
  foreach(tree ${VZ_PROTO_TREES})
    string(REPLACE "|" ";" tree "${tree}")
    list(GET tree 1 dir)
    list(APPEND includes -I${dir})
  endforeach()
  # rpc.proto's services and every message file its descriptors refer to;
  # descriptor.proto's own code is in libprotobuf.
  set(services etcd/etcdserver/etcdserverpb/rpc.proto)
  set(messages ${services} etcd/mvcc/mvccpb/kv.proto etcd/auth/authpb/auth.proto
      gogoproto/gogo.proto google/api/annotations.proto google/api/http.proto)
  set(sources "")
  foreach(proto ${messages})
    string(REGEX REPLACE "\\.proto$" "" stem ${proto})
    list(APPEND sources ${out}/${stem}.pb.cc)
  endforeach()
  list(APPEND sources ${out}/etcd/etcdserver/etcdserverpb/rpc.grpc.pb.cc)
  set(outputs ${sources})
  foreach(src ${sources})
    string(REGEX REPLACE "\\.cc$" ".h" header ${src})
    list(APPEND outputs ${header})
  endforeach()
  set(proto_files "")
  foreach(proto ${messages})
    foreach(tree ${VZ_PROTO_TREES})
      string(REPLACE "|" ";" tree "${tree}")
      list(GET tree 1 dir)
      if(EXISTS ${dir}/${proto})
        list(APPEND proto_files ${dir}/${proto})
        break()
      endif()
    endforeach()
  endforeach()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND ${VZ_PROTOC} ${includes} --cpp_out=${out} ${messages}
    COMMAND ${VZ_PROTOC} ${includes} --grpc_out=${out}
            --plugin=protoc-gen-grpc=${VZ_GRPC_CPP_PLUGIN} ${services}
    DEPENDS ${proto_files}
    COMMENT "Generating the etcd API's C++ stubs"
    VERBATIM)
  add_library(vz_etcd_stubs STATIC ${sources})
  # Inside the module only: none of the stubs' symbols are the module's to
  # export, and each one exported would cost its load.
  set_target_properties(vz_etcd_stubs PROPERTIES POSITION_INDEPENDENT_CODE ON
                        CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_compile_options(vz_etcd_stubs PRIVATE ${VZ_WARNINGS})
  target_include_directories(vz_etcd_stubs SYSTEM PUBLIC ${out})
  target_link_libraries(vz_etcd_stubs PUBLIC PkgConfig::VZ_GRPCPP)
endfunction()

# The module beside the platform library, in the build tree as in the
# install (its own install component, "cluster"). It takes the settings
# and the storage service's shared helpers from the platform library.
function(vz_cluster_module)
  vz_etcd_stubs()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/cluster/*.cc)
  add_library(vzplatform_cluster SHARED ${sources})
  target_include_directories(vzplatform_cluster PRIVATE ${CMAKE_SOURCE_DIR}/platform
                             ${CMAKE_SOURCE_DIR}/platform/cluster ${LMDB_INCLUDE_DIR})
  target_compile_options(vzplatform_cluster PRIVATE ${VZ_WARNINGS})
  target_compile_definitions(vzplatform_cluster PRIVATE
                             VZ_FAULT_INJECTION=$<BOOL:${VZ_FAULT_INJECTION}>)
  target_link_libraries(vzplatform_cluster PRIVATE vzplatform vz_etcd_stubs ${LMDB_LIBRARY}
                        pthread)
  target_link_options(vzplatform_cluster PRIVATE -Wl,--no-undefined -Wl,--as-needed)
  # Versioned as the platform library is; the platform opens it by SONAME.
  set_target_properties(vzplatform_cluster PROPERTIES VERSION ${PROJECT_VERSION}
                        SOVERSION ${PROJECT_VERSION_MAJOR})
  target_compile_definitions(vzplatform PRIVATE VZ_ETCD=1
    VZ_CLUSTER_MODULE_FILE="libvzplatform_cluster.so.${PROJECT_VERSION_MAJOR}")
  install(TARGETS vzplatform_cluster LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          COMPONENT cluster NAMELINK_SKIP)
endfunction()
