# fuzz.cmake: the libFuzzer targets, one per input surface (fuzz/*_fuzz.cc),
# built by the fuzz preset (clang, VZ_FUZZ=ON: every object is compiled with
# -fsanitize=fuzzer-no-link,address,undefined). Each target has a seed
# corpus in fuzz/corpus/<target>/ and a CTest test of label "fuzz" that runs
# it for VZ_FUZZ_SECONDS (30 by default) through fuzz/run.sh; the inputs it
# finds go to the build tree, the seeds in the repository are only read.
add_library(vz_fuzz_support STATIC ${CMAKE_SOURCE_DIR}/fuzz/support.cc)
target_include_directories(vz_fuzz_support PUBLIC ${CMAKE_SOURCE_DIR}/fuzz)
target_compile_options(vz_fuzz_support PRIVATE ${VZ_WARNINGS})
target_link_libraries(vz_fuzz_support PUBLIC vererarevoziz_static vzplatform)

# The daemon's dispatch and the operator tool's import are compiled into
# their targets from the tools' own sources, beside the programs' shared
# code (vz_tools_common).
set(VZ_FUZZ_EXTRA_dispatch_fuzz ${CMAKE_SOURCE_DIR}/tools/vzd/dispatch.cc)
file(GLOB VZ_FUZZ_EXTRA_import_fuzz CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/vzcfg/*.cc)
list(REMOVE_ITEM VZ_FUZZ_EXTRA_import_fuzz ${CMAKE_SOURCE_DIR}/tools/vzcfg/main.cc)
set(VZ_FUZZ_INCLUDE_import_fuzz ${CMAKE_SOURCE_DIR}/tools/vzcfg)

add_custom_target(vz_fuzzers)
file(GLOB VZ_FUZZ_TARGETS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cc)
foreach(src ${VZ_FUZZ_TARGETS})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src} ${VZ_FUZZ_EXTRA_${name}})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${VZ_FUZZ_INCLUDE_${name}})
  target_compile_options(${name} PRIVATE ${VZ_WARNINGS})
  target_link_libraries(${name} PRIVATE vz_fuzz_support vz_tools_common pthread)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(vz_fuzzers ${name})
  add_test(NAME ${name}
    COMMAND ${CMAKE_SOURCE_DIR}/fuzz/run.sh $<TARGET_FILE:${name}>
            ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name} ${CMAKE_BINARY_DIR}/fuzz-work/${name})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 7200)
endforeach()
