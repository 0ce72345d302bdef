# hardening.cmake: the code-generation and link flags Debian's hardening
# uses (dpkg-buildflags with hardening=+all), for every object and program
# of the build, installed or not, so the tests and benchmarks run the code
# as it ships:
#   stackprotector  -fstack-protector-strong
#   fortify         -D_FORTIFY_SOURCE=2, in optimised builds only (glibc's
#                   checks need -O; it warns otherwise, and the warning is an
#                   error here) and not under the sanitizers, whose
#                   interceptors stand in for the checked functions
#   format          -Wformat -Wformat-security (errors, as every warning)
#   relro, bindnow  -Wl,-z,relro -Wl,-z,now
#   pie             position-independent executables (-fPIE and -pie)
# Included from CMakeLists.txt before any target is defined.
include(CheckPIESupported)
check_pie_supported(OUTPUT_VARIABLE vz_pie_output LANGUAGES C CXX)
if(NOT CMAKE_CXX_LINK_PIE_SUPPORTED)
  message(FATAL_ERROR "the C++ compiler cannot link position-independent executables:\n"
          "${vz_pie_output}")
endif()
# With CMAKE_POSITION_INDEPENDENT_CODE on, executables are compiled with
# -fPIE and linked with -pie, shared libraries with -fPIC.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong)
string(TOUPPER "${CMAKE_BUILD_TYPE}" vz_build_type)
set(vz_flags "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS} ${CMAKE_C_FLAGS_${vz_build_type}}")
if(NOT vz_build_type STREQUAL "DEBUG" AND NOT VZ_SANITIZE AND NOT VZ_FUZZ
   AND NOT vz_flags MATCHES "_FORTIFY_SOURCE")
  add_compile_options(-D_FORTIFY_SOURCE=2)
endif()
list(APPEND VZ_WARNINGS -Wformat -Wformat-security)
add_link_options(-Wl,-z,relro -Wl,-z,now)
