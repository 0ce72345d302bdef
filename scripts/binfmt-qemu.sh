#!/usr/bin/env bash
# Lets the kernel run programs of another architecture through qemu-user,
# for the tests of a cross build that start programs or re-execute
# themselves. Registers the entry "vz-qemu-ARCH" with binfmt_misc
# (mounting binfmt_misc first when it is not), and removes it again.
# Usage: scripts/binfmt-qemu.sh register|unregister ARCH   (needs root)
# An architecture the kernel already runs (another package's registration)
# is left alone: register says so and unregister then does nothing.
# Unregister undoes only what register did: it removes the entry if and
# only if register wrote it, and unmounts binfmt_misc if and only if
# register mounted it (state files in /run, or VZ_BINFMT_STATE_DIR, say
# which), so a registration or mount someone else made stays.
set -euo pipefail
action=$1
arch=$2
dir=/proc/sys/fs/binfmt_misc
name=vz-qemu-$arch
state_dir=${VZ_BINFMT_STATE_DIR:-/run}
mounted_state=$state_dir/vz-binfmt-qemu-$arch.mounted
registered_state=$state_dir/vz-binfmt-qemu-$arch.registered

case $arch in
  s390x)
    magic='\x7fELF\x02\x02\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x16'
    mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff'
    ;;
  *) echo "binfmt-qemu.sh: no magic known for $arch" >&2; exit 2 ;;
esac
emulator=$(command -v "qemu-$arch")

case $action in
  register)
    mkdir -p "$state_dir"
    if [ ! -e "$dir/status" ]; then
      mount -t binfmt_misc binfmt_misc "$dir"
      echo "$dir" >"$mounted_state"
    fi
    [ -e "$dir/$name" ] && exit 0
    if grep -lqs "^interpreter .*qemu-$arch" "$dir"/* ; then
      echo "binfmt-qemu.sh: the kernel already runs $arch programs; using that" >&2
      exit 0
    fi
    # F: the kernel opens the emulator now, so it serves private mount
    # namespaces too.
    printf ':%s:M::%s:%s:%s:F\n' "$name" "$magic" "$mask" "$emulator" >"$dir/register"
    echo "$dir/$name" >"$registered_state"
    ;;
  unregister)
    if [ -e "$registered_state" ]; then
      if [ -e "$dir/$name" ]; then echo -1 >"$dir/$name"; fi
      rm -f "$registered_state"
    fi
    if [ -e "$mounted_state" ]; then
      if mountpoint -q "$dir"; then umount "$dir"; fi
      rm -f "$mounted_state"
    fi
    ;;
  *) echo "usage: binfmt-qemu.sh register|unregister ARCH" >&2; exit 2 ;;
esac
exit 0
