#!/bin/sh
# Writes the service units for the programs of a build tree and runs
# systemd-analyze verify on them; any complaint fails.
# Usage: verify_units.sh SYSTEMD_ANALYZE UNIT_SOURCE_DIR OUT_DIR PROGRAM_DIR
#                        EXIT_STORE_UNREADABLE UNIT...
set -eu
analyze=$1 src=$2 out=$3 programs=$4 unreadable=$5
shift 5
rm -rf "$out"
mkdir -p "$out"
for unit in "$@"; do
  sed -e "s|@VZ_SBINDIR@|$programs|g" -e "s|@VZ_BINDIR@|$programs|g" \
      -e "s|@VZ_EXIT_STORE_UNREADABLE@|$unreadable|g" "$src/$unit.in" >"$out/$unit"
done
cd "$out"
log=$out/verify.log
# verify prints warnings and still exits 0 for some of them: read its output.
status=0
SYSTEMD_LOG_LEVEL=warning "$analyze" verify --man=no "$@" >"$log" 2>&1 || status=$?
cat "$log"
if [ "$status" -ne 0 ] || [ -s "$log" ]; then
  echo "systemd-analyze verify found fault with: $*" >&2
  exit 1
fi
echo "units verified: $*"
