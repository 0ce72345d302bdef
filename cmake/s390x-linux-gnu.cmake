# Toolchain for the big-endian build: clang 14 targeting s390x with Debian's
# cross binutils, libstdc++, libgcc and libc (the gcc-cross tree under /usr),
# linked by GNU ld (lld cannot link s390x). The programs carry the s390x
# loader's host path and an RPATH to the cross libraries, so qemu-s390x runs
# them with no interpreter prefix; cross_sysroot.cmake adds LMDB for s390x
# from Debian's packages, unpacked under the build folder.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_LIBRARY_ARCHITECTURE s390x-linux-gnu)
set(VZ_CROSS_DEBIAN_ARCH s390x)

set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET s390x-linux-gnu)
set(CMAKE_CXX_COMPILER_TARGET s390x-linux-gnu)
set(CMAKE_C_FLAGS_INIT "--gcc-toolchain=/usr")
set(CMAKE_CXX_FLAGS_INIT "--gcc-toolchain=/usr")

set(VZ_CROSS_LIBC_DIR /usr/s390x-linux-gnu/lib)
# RPATH, not RUNPATH: RUNPATH would not serve the libraries' own
# dependencies (libstdc++ needs libm and libgcc_s from the same place).
set(VZ_CROSS_LINK_FLAGS "-fuse-ld=bfd -Wl,--disable-new-dtags")
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "${VZ_CROSS_LINK_FLAGS} -Wl,--dynamic-linker=${VZ_CROSS_LIBC_DIR}/ld64.so.1")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${VZ_CROSS_LINK_FLAGS}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${VZ_CROSS_LINK_FLAGS}")
set(CMAKE_AR /usr/bin/s390x-linux-gnu-ar)
set(CMAKE_RANLIB /usr/bin/s390x-linux-gnu-ranlib)
set(CMAKE_NM /usr/bin/s390x-linux-gnu-nm)

# The prefix is "/", for the test programs (-L) and for the programs they
# start through binfmt_misc (QEMU_LD_PREFIX, set on every test): that turns
# qemu's path translation off. With its built-in prefix, qemu 7.2 sends
# every absolute path of a system call through one mutex, which a fork in a
# multithreaded program can copy locked into the child: the child then
# hangs before its exec, at its first open.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x -L /)
set(VZ_EMULATOR_ENVIRONMENT QEMU_LD_PREFIX=/)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
