#!/usr/bin/env bash
# Drives the bash completion of vzcfg as bash does on TAB: tables, actions,
# options from the program's help, and labels from a daemon on a private
# socket (one label with a space, one table keyed by number), then with no
# daemon answering (nothing offered, no error).
# Usage: completion_test.sh COMPLETION_FILE PROGRAM_DIR
set -euo pipefail
completion=$1 programs=$2
work=$(mktemp -d)
vzd_pid=
cleanup() {
  [ -n "$vzd_pid" ] && kill "$vzd_pid" 2>/dev/null && wait "$vzd_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

export VZ_PLATFORM_DATA_DIR=$work VZ_PLATFORM_SOCKET=$work/vzd.sock
PATH=$programs:$PATH
source /usr/share/bash-completion/bash_completion
source "$completion"

# complete LINE: the replies for the last word of LINE, sorted, one a line.
complete_line() {
  read -r -a COMP_WORDS <<<"$1"
  [[ $1 == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$1 COMP_POINT=${#1}
  COMPREPLY=()
  _vzcfg
  printf '%s\n' "${COMPREPLY[@]}" | sort
}

failures=0
expect() {  # expect LINE WANTED...: WANTED are the replies, in sorted order
  local line=$1 got want
  shift
  got=$(complete_line "$line")
  want=$(printf '%s\n' "$@" | sort)
  if [ "$got" != "$want" ]; then
    echo "completing '$line': got [${got//$'\n'/ }], want [${want//$'\n'/ }]" >&2
    failures=$((failures + 1))
  fi
}

vzd 2>"$work/vzd.err" &
vzd_pid=$!
for _ in $(seq 50); do [ -S "$work/vzd.sock" ] && break; sleep 0.1; done
vzcfg trustpoint set corp-ca >/dev/null
vzcfg trustpoint set "my lab" >/dev/null
vzcfg remote set 7 >/dev/null

expect "vzcfg key" keypair
expect "vzcfg trustpoint " list show set delete
expect "vzcfg --json walk " trustpoints keypairs filter-maps issuer-maps
expect "vzcfg trustpoint set --param" --param1 --param2 --param3 --param4 --param5 --param6
expect "vzcfg --so" --socket
expect "vzcfg trustpoint show " corp-ca 'my\ lab'
expect "vzcfg trustpoint delete m" 'my\ lab'
expect "vzcfg op-params set c" corp-ca
expect "vzcfg remote show " 7
expect "vzcfg paths trustpoint " corp-ca 'my\ lab'
expect "vzcfg trustpoint show corp-ca " # a label is given: nothing more
expect "vzcfg history trust" trustpoint

kill "$vzd_pid"
wait "$vzd_pid" || true
vzd_pid=
expect "vzcfg trustpoint show " # no daemon: no labels
expect "vzcfg trustpoint s" show set

[ "$failures" -eq 0 ] || exit 1
echo "completion: all cases passed"
