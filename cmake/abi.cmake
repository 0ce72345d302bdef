# abi.cmake: the ABI guard. The dump of the library's interface (record
# layouts, function signatures, exported data, from the debug information
# and include/vererarevoziz.h) is kept in packaging/abi/; the test
# abi_compatible compares the built library with it. Debug information
# is needed and differs between compilers, so the guard runs in the native
# GCC builds with -g (the default preset's RelWithDebInfo).
set(VZ_ABI_DUMP ${CMAKE_SOURCE_DIR}/packaging/abi/vererarevoziz.dump)
find_program(ABI_DUMPER abi-dumper)
find_program(ABI_CHECKER abi-compliance-checker)
if(ABI_DUMPER AND ABI_CHECKER AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
   AND CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Debug)$"
   AND VZ_NATIVE_HOST AND NOT VZ_SANITIZE)
  add_test(NAME abi_compatible
    COMMAND ${CMAKE_SOURCE_DIR}/tests/packaging/abi_check.sh $<TARGET_FILE:vererarevoziz>
            ${CMAKE_SOURCE_DIR}/include ${VZ_ABI_DUMP} ${CMAKE_BINARY_DIR}/abi-check
            ${PROJECT_VERSION})
  set_tests_properties(abi_compatible PROPERTIES LABELS packaging)
  # Renews the kept dump after a meant change of the interface.
  add_custom_target(abi-dump
    COMMAND ${ABI_DUMPER} $<TARGET_FILE:vererarevoziz> -o ${VZ_ABI_DUMP}
            -lver ${PROJECT_VERSION} -public-headers ${CMAKE_SOURCE_DIR}/include
    DEPENDS vererarevoziz VERBATIM)
endif()
