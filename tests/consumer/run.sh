#!/bin/sh
# Installs a build tree into a staging root (DESTDIR), builds the consumer
# program against it once through the CMake package and once through
# pkg-config, and runs both builds with only the staged libraries.
# Usage: run.sh BUILD_DIR WORK_DIR VERSION
set -eu
build=$1 work=$2 version=$3
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
stage=$work/stage
DESTDIR=$stage cmake --install "$build" --prefix /usr >"$work.install.log" 2>&1 ||
  { cat "$work.install.log"; exit 1; }
libdir=$(dirname "$(find "$stage" -name libvererarevoziz.so -print -quit)")
[ -n "$libdir" ] || { echo "no libvererarevoziz.so in the staging root" >&2; exit 1; }
soname=$(objdump -p "$libdir/libvererarevoziz.so" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = "libvererarevoziz.so.${version%%.*}" ] ||
  { echo "SONAME is '$soname'" >&2; exit 1; }

# The .pc file names the prefix itself, so pkg-config leaves out the
# system's directories; the staging root is reached through the sysroot.
flags=$(PKG_CONFIG_LIBDIR=$libdir/pkgconfig pkg-config --cflags --libs vererarevoziz | xargs)
[ "$flags" = "-lvererarevoziz" ] || { echo "pkg-config gives '$flags' for /usr" >&2; exit 1; }

data=$work/data
for how in cmake pkg-config; do
  out=$work/$how
  mkdir -p "$out" "$data"
  # Only the staging root may provide the library and its .pc file.
  PKG_CONFIG_LIBDIR=$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$stage cmake -S "$here" -B "$out" -DVZ_FIND="$how" \
    -DCMAKE_PREFIX_PATH="$stage/usr" -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF \
    >"$out.configure.log" 2>&1 || { cat "$out.configure.log"; exit 1; }
  cmake --build "$out" >"$out.build.log" 2>&1 || { cat "$out.build.log"; exit 1; }
  found=$(cat "$out/found-version.txt")
  [ "$found" = "$version" ] || { echo "$how found version '$found', not $version" >&2; exit 1; }
  got=$(LD_LIBRARY_PATH=$libdir VZ_PLATFORM_DATA_DIR=$data "$out/consumer" "$found")
  [ "$got" = "consumer: ok $version" ] || { echo "$how: '$got'" >&2; exit 1; }
  # The program must have loaded the staged library, not one of the build tree.
  LD_LIBRARY_PATH=$libdir ldd "$out/consumer" | grep -q "=> $libdir/libvererarevoziz.so.0 " ||
    { LD_LIBRARY_PATH=$libdir ldd "$out/consumer" >&2; exit 1; }
  rm -rf "$data"
  echo "$how: $got"
done
