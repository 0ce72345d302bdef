#!/usr/bin/env bash
# Lets the kernel run programs of another architecture through qemu-user,
# for the tests of a cross build that start programs or re-execute
# themselves, and takes that away again.
# Usage: scripts/binfmt-qemu.sh register|unregister ARCH [OWNER]   (needs root)
#
# Each user of the emulator registers an entry of its own with binfmt_misc,
# "vz-qemu-ARCH-OWNER", where OWNER is the pid of the process that uses it
# (by default the caller of this script: the test command's shell), and
# unregister removes that entry only. The kernel serves a program with any
# entry that matches it, so two test runs at once (two clones, or a chroot
# beside the machine: binfmt_misc is one table for the whole kernel) never
# pull the emulator away from each other, and nothing is shared that a run
# could forget to count. Entries whose owner no longer runs (a run that was
# killed) are removed by the next register.
# An architecture the kernel already runs through another package's
# registration is left alone: register says so and adds nothing.
# binfmt_misc is mounted when it is not, and unmounted by the unregister
# that removes the last of these entries when a register of this script
# mounted it (a state file in /run, or VZ_BINFMT_STATE_DIR, says so), so a
# mount someone else made stays.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: binfmt-qemu.sh register|unregister ARCH [OWNER]" >&2; exit 2; }
action=$1
arch=$2
owner=${3:-$PPID}
dir=/proc/sys/fs/binfmt_misc
prefix=vz-qemu-$arch-
name=$prefix$owner
state_dir=${VZ_BINFMT_STATE_DIR:-/run}
mounted_state=$state_dir/vz-binfmt-qemu-$arch.mounted

case $arch in
  s390x)
    magic='\x7fELF\x02\x02\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x16'
    mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff'
    ;;
  *) echo "binfmt-qemu.sh: no magic known for $arch" >&2; exit 2 ;;
esac
[[ $owner =~ ^[0-9]+$ ]] || { echo "binfmt-qemu.sh: OWNER must be a pid" >&2; exit 2; }

mount_if_needed() {
  [ -e "$dir/status" ] && return 0
  mkdir -p "$state_dir"
  mount -t binfmt_misc binfmt_misc "$dir"
  echo "$dir" >"$mounted_state"
}

remove_entry() {
  [ -e "$1" ] && echo -1 >"$1" 2>/dev/null || true
}

# Entries of this script, for this architecture, whose owner has ended.
remove_orphans() {
  local entry pid
  for entry in "$dir/$prefix"*; do
    [ -e "$entry" ] || continue
    pid=${entry##*-}
    [ -d "/proc/$pid" ] || remove_entry "$entry"
  done
}

ours_left() {
  compgen -G "$dir/vz-qemu-$arch-*" >/dev/null
}

case $action in
  register)
    mount_if_needed
    remove_orphans
    [ -e "$dir/$name" ] && exit 0
    if ! ours_left && grep -lqs "^interpreter .*qemu-$arch" "$dir"/*; then
      echo "binfmt-qemu.sh: the kernel already runs $arch programs; using that" >&2
      exit 0
    fi
    emulator=$(command -v "qemu-$arch")
    # F: the kernel opens the emulator now, so it serves private mount
    # namespaces too.
    printf ':%s:M::%s:%s:%s:F\n' "$name" "$magic" "$mask" "$emulator" >"$dir/register"
    ;;
  unregister)
    mount_if_needed
    remove_entry "$dir/$name"
    if ! ours_left && [ -e "$mounted_state" ]; then
      if mountpoint -q "$dir"; then umount "$dir"; fi
      rm -f "$mounted_state"
    fi
    ;;
  *) echo "usage: binfmt-qemu.sh register|unregister ARCH [OWNER]" >&2; exit 2 ;;
esac
exit 0
