#!/usr/bin/env bash
# Two users of the s390x emulator at once: each registers its own entry, and
# one leaving takes nothing from the other; an entry whose owner has ended
# is removed by the next register. Needs root and binfmt_misc; skips
# (exit 77) without them, or when another package already registered the
# emulator (then the script adds nothing to share).
set -euo pipefail
script=$1/scripts/binfmt-qemu.sh
dir=/proc/sys/fs/binfmt_misc
[ "$(id -u)" -eq 0 ] || { echo "skip: needs root"; exit 77; }
command -v qemu-s390x >/dev/null || { echo "skip: no qemu-s390x"; exit 77; }
state=$(mktemp -d)
export VZ_BINFMT_STATE_DIR=$state
sleep 300 & a=$!
sleep 300 & b=$!
cleanup() {
  kill "$a" "$b" 2>/dev/null || true
  bash "$script" unregister s390x "$a" || true
  bash "$script" unregister s390x "$b" || true
  rm -rf "$state"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
enabled() { [ -e "$dir/vz-qemu-s390x-$1" ] && head -n 1 "$dir/vz-qemu-s390x-$1" | grep -qx enabled; }

bash "$script" register s390x "$a" 2>"$state/err" || { echo "skip: cannot register"; exit 77; }
if grep -q "already runs" "$state/err"; then echo "skip: another registration serves s390x"; exit 77; fi
enabled "$a" || fail "the first user's entry is not there"
bash "$script" register s390x "$b"
enabled "$b" || fail "the second user got no entry of its own"
bash "$script" unregister s390x "$a"
[ ! -e "$dir/vz-qemu-s390x-$a" ] || fail "the first user's entry outlived its unregister"
enabled "$b" || fail "the first user's unregister took the second user's entry"
kill "$b"; wait "$b" 2>/dev/null || true
bash "$script" register s390x "$a"
[ ! -e "$dir/vz-qemu-s390x-$b" ] || fail "an ended owner's entry was not removed"
enabled "$a" || fail "a new register after an orphan found no entry"
echo "2 users shared the emulator; an orphan was removed"
