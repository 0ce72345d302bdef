#!/bin/sh
# Builds the Debian packages of a build tree with cpack, checks them with
# lintian (no error; no warning but the justified ones listed in
# EXPECTED, one "package: tag" a line), runs the daemon package's postinst
# and purge for a throwaway root, unpacks the packages into another and
# runs vzcfg --help from there with only the unpacked libraries.
# Usage: deb_test.sh BUILD_DIR WORK_DIR EXPECTED
set -eu
build=$1 work=$2 expected=$3
rm -rf "$work"
mkdir -p "$work/out" "$work/root"

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
debs=$(find "$work/out" -maxdepth 1 -name '*.deb' | sort)
# One package per component of the build (the cluster module's in builds
# with it).
components=$(sed -n 's/^set(CPACK_COMPONENTS_ALL "\(.*\)")$/\1/p' "$build/CPackConfig.cmake" |
  tr ';' '\n' | wc -l)
[ "$(echo "$debs" | wc -l)" -eq "$components" ] || { echo "cpack made: $debs" >&2; exit 1; }
for deb in $debs; do
  printf '%s: Installed-Size %s KiB; Depends: %s\n' "$(dpkg-deb -f "$deb" Package)" \
    "$(dpkg-deb -f "$deb" Installed-Size)" "$(dpkg-deb -f "$deb" Depends)"
done

# Each package has a synopsis of its own, and an extended description
# that apt word-wraps (no line of it verbatim, none repeating the synopsis).
for deb in $debs; do dpkg-deb -f "$deb" Description | head -n 1; done | sort -u >"$work/synopses"
[ "$(wc -l <"$work/synopses")" -eq "$components" ] || { echo "synopses:" >&2; cat "$work/synopses" >&2; exit 1; }
for deb in $debs; do
  dpkg-deb -f "$deb" Description >"$work/description"
  sed 1d "$work/description" >"$work/extended"
  if grep -q '^  ' "$work/extended" || grep -Fq "$(head -n 1 "$work/description")" "$work/extended"; then
    echo "$deb: the extended description is verbatim or repeats the synopsis:" >&2
    cat "$work/description" >&2
    exit 1
  fi
done

# The daemon package depends on both libraries, on libsystemd0 through
# dpkg-shlibdeps, and on procps for the /bin/kill of vzd.service's reload.
daemon=$(echo "$debs" | grep /vererarevoziz-daemon_)
for lib in libvererarevoziz0 libvzplatform0 libc6 procps; do
  dpkg-deb -f "$daemon" Depends | grep -Eq "(^|, )$lib( |,|$)" ||
    { echo "vererarevoziz-daemon does not depend on $lib" >&2; exit 1; }
done

if command -v lintian >/dev/null; then
  # shellcheck disable=SC2086
  lintian --tag-display-limit 0 $debs >"$work/lintian.log" 2>&1 || true
  cat "$work/lintian.log"
  if grep -q '^E: ' "$work/lintian.log"; then
    echo "lintian reports errors" >&2
    exit 1
  fi
  sed -n 's/^W: \([^:]*\): \([^ ]*\).*/\1: \2/p' "$work/lintian.log" | sort -u >"$work/warnings"
  grep -v '^#' "$expected" | sed '/^$/d' | sort -u >"$work/expected"
  unexpected=$(comm -23 "$work/warnings" "$work/expected")
  if [ -n "$unexpected" ]; then
    echo "lintian warnings without a justification in $expected:" >&2
    echo "$unexpected" >&2
    exit 1
  fi
else
  echo "lintian is not installed: packages not checked" >&2
fi

# The daemon's postinst, run as dpkg runs it for another root, creates the
# state directory there, enables vzd.service and starts nothing.
dpkg-deb -e "$daemon" "$work/control"
mkdir -p "$work/stubs" "$work/sysroot"
for cmd in deb-systemd-helper deb-systemd-invoke systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$cmd" "$work/calls" >"$work/stubs/$cmd"
  chmod +x "$work/stubs/$cmd"
done
PATH=$work/stubs:$PATH DPKG_ROOT=$work/sysroot "$work/control/postinst" configure
[ "$(stat -c %a "$work/sysroot/var/lib/vererarevoziz")" = 700 ] ||
  { echo "postinst did not create the state directory 0700" >&2; exit 1; }
grep -qx 'deb-systemd-helper enable vzd.service' "$work/calls" ||
  { echo "postinst did not enable vzd.service" >&2; cat "$work/calls" >&2; exit 1; }
if grep -q -e '^deb-systemd-invoke' -e '^systemctl' "$work/calls"; then
  echo "postinst started or reloaded a service outside a running system" >&2
  cat "$work/calls" >&2
  exit 1
fi

# A purge copies the databases to /var/backups/vererarevoziz, says so, and
# removes the state directory; a second purge keeps the first copies.
state=$work/sysroot/var/lib/vererarevoziz
backups=$work/sysroot/var/backups/vererarevoziz
for round in 1 2; do
  mkdir -p "$state"
  for f in conf.db debug.db conf.db-lock; do echo "$f $round" >"$state/$f"; done
  PATH=$work/stubs:$PATH DPKG_ROOT=$work/sysroot "$work/control/postrm" purge >"$work/purge.out"
  grep -q "(conf.db debug.db) are copied to /var/backups/vererarevoziz" "$work/purge.out" ||
    { echo "purge did not say where the databases went:" >&2; cat "$work/purge.out" >&2; exit 1; }
  [ ! -e "$state" ] || { echo "purge left $state" >&2; exit 1; }
  [ "$(cat "$backups/conf.db")" = "conf.db $round" ] && [ ! -e "$backups/conf.db-lock" ] ||
    { echo "purge round $round: backups hold $(ls "$backups")" >&2; exit 1; }
done
[ "$(cat "$backups/debug.db.~1~")" = "debug.db 1" ] && [ "$(stat -c %a "$backups")" = 700 ] ||
  { echo "a second purge did not keep the first copies in a 0700 folder" >&2; exit 1; }

for deb in $debs; do dpkg-deb -x "$deb" "$work/root"; done
libdir=$(dirname "$(find "$work/root" -name 'libvererarevoziz.so.0' -print -quit)")
LD_LIBRARY_PATH=$libdir "$work/root/usr/bin/vzcfg" --help >"$work/help.txt"
grep -q '^usage: vzcfg ' "$work/help.txt" || { cat "$work/help.txt"; exit 1; }
LD_LIBRARY_PATH=$libdir ldd "$work/root/usr/bin/vzcfg" | grep -q "=> $libdir/libvererarevoziz.so.0 " ||
  { echo "vzcfg did not load the unpacked library" >&2; exit 1; }
echo "packages built, checked and run: $(echo $debs | xargs -n1 basename | tr '\n' ' ')"
