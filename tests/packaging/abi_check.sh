#!/bin/sh
# Compares the ABI of the built library with the dump kept in the
# repository: a changed record layout, a changed function signature or a
# removed name fails, and each problem is printed as one line.
# Usage: abi_check.sh LIBRARY INCLUDE_DIR KEPT_DUMP WORK_DIR VERSION
set -eu
lib=$1 include=$2 kept=$3 work=$4 version=$5
here=$(cd "$(dirname "$0")/../../packaging/abi" && pwd)
rm -rf "$work"
mkdir -p "$work"
cd "$work"
abi-dumper "$lib" -o "$work/current.dump" -lver "$version" -public-headers "$include" \
  >"$work/dumper.log" 2>&1 || { cat "$work/dumper.log"; exit 1; }
status=0
abi-compliance-checker -l vererarevoziz -old "$kept" -new "$work/current.dump" \
  -report-format xml -report-path "$work/report.xml" >"$work/checker.log" 2>&1 || status=$?
if [ ! -s "$work/report.xml" ]; then
  cat "$work/checker.log"
  exit 1
fi
python3 "$here/report.py" "$work/report.xml" >"$work/problems.txt"
if [ "$status" -ne 0 ]; then
  echo "the library's ABI is incompatible with $kept:" >&2
  cat "$work/problems.txt" >&2
  echo "a meant change raises project()'s major version (the SONAME) and renews the dump:" >&2
  echo "  cmake --build --preset default --target abi-dump" >&2
  exit 1
fi
cat "$work/problems.txt"
echo "ABI compatible with $kept"
