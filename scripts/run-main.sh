#!/usr/bin/env bash
# Builds the project and shows it at work: starts the daemon (vzd) on the
# project's own database in var/ (created on the first run), configures and
# inspects it with the operator tool (vzcfg), and stops the daemon again.
# Usage: bash scripts/run-main.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# Only what running needs; the package manager's output goes to var/.
bash .ci/install-deps run --log "$root/var/install-deps.log"
cmake --preset default >/dev/null
# Only the programs the run shows.
cmake --build --preset default -j"$(nproc)" --target vzd vzcfg vzsnmp

bin=$root/build/default
data=$root/var
mkdir -p "$data"
chmod go-w "$data" # the daemon keeps its socket only where no one else may write
export VZ_PLATFORM_DATA_DIR=$data
export VZ_PLATFORM_SOCKET=$data/vzd.sock

vzd_pid=
stop_daemon() {
  if [ -n "$vzd_pid" ] && kill -0 "$vzd_pid" 2>/dev/null; then
    kill -TERM "$vzd_pid"
    wait "$vzd_pid" || true
  fi
  vzd_pid=
}
trap stop_daemon EXIT

"$bin/vzd" --conf conf.db --debug debug.db --log "$data/vzd.log" 2>"$data/vzd.stderr" &
vzd_pid=$!
for _ in $(seq 100); do
  grep -q "vzd: listening on" "$data/vzd.stderr" 2>/dev/null && break
  kill -0 "$vzd_pid" 2>/dev/null || { cat "$data/vzd.stderr" >&2; exit 1; }
  sleep 0.1
done
grep -q "vzd: listening on" "$data/vzd.stderr" || { echo "vzd did not start" >&2; exit 1; }
cat "$data/vzd.stderr"

step() {
  echo
  echo "\$ vzcfg $*"
  "$bin/vzcfg" "$@"
}

step trustpoint set corp-ca --param1 7
step trustpoint set lab --index 4
step keypair set corp-key --key-param 2048 --key-opts 0001
step filter-map set staff --subject "CN=staff" --email "ops@example.net"
step issuer-map set corp-issuer --map1 staff --param 1
step remote set 1 --crl-timer 24
step store-type set 2
step trustpoint list
step walk trustpoints
step keypair list
step filter-map list
step --db conf.db counts
step paths trustpoint corp-ca
step paths keypair corp-key
step export "$data/config.json"
step --json trustpoint show corp-ca

# One change, watched as it commits and then read back from the audit trail.
echo
echo "\$ vzcfg watch &    # prints each change as the daemon commits it"
"$bin/vzcfg" watch >"$data/watch.out" 2>&1 &
watch_pid=$!
sleep 0.3
step filter-map set staff --upn "staff@example.net"
for _ in $(seq 50); do
  [ -s "$data/watch.out" ] && break
  sleep 0.1
done
kill -TERM "$watch_pid"
wait "$watch_pid" || true
echo "watch printed:"
cat "$data/watch.out"
step audit --key staff --since "$(cut -d' ' -f1 "$data/watch.out")"

# The SNMP scene: a private master agent (snmpd) on 127.0.0.1 and a free UDP
# port, with its AgentX socket in var/, and the subagent vzsnmp between it
# and the daemon; the stock tools read the trustpoint table, and a private
# snmptrapd on another free port receives the subagent's notifications.
free_port() {
  python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
snmp_port=$(free_port)
trap_port=$(free_port)
mkdir -p "$data/snmp"
cat >"$data/snmpd.conf" <<EOF
master agentx
agentXSocket $data/agentx.sock
agentaddress udp:127.0.0.1:$snmp_port
rocommunity public 127.0.0.1
dontLogTCPWrappersConnects yes
trap2sink 127.0.0.1:$trap_port public
EOF
printf 'authCommunity log public\ndoNotRetainNotificationLogs yes\n' >"$data/snmptrapd.conf"
snmpd_pid=
vzsnmp_pid=
trapd_pid=
stop_snmp() {
  for pid in $vzsnmp_pid $snmpd_pid $trapd_pid; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid"
      wait "$pid" || true
    fi
  done
  vzsnmp_pid=
  snmpd_pid=
  trapd_pid=
}
trap 'stop_snmp; stop_daemon' EXIT
# Only the scene's configuration, no MIB module in snmpd, state in var/snmp.
export SNMPCONFPATH=$data/snmp SNMP_PERSISTENT_DIR=$data/snmp
# Every file the scene waits on starts empty: a line left by the last run
# must never stand for this run's subagent or notification.
rm -f "$data/agentx.sock" "$data/snmptrapd.log" "$data/vzsnmp.log" "$data/snmpd.log"
/usr/sbin/snmptrapd -f -C -c "$data/snmptrapd.conf" -Lf "$data/snmptrapd.log" \
  -M "+$root/mibs" -m SNMPv2-MIB:VERERAREVOZIZ-MIB -F '%P:\t%v\n' "udp:127.0.0.1:$trap_port" &
trapd_pid=$!
MIBS= /usr/sbin/snmpd -f -C -c "$data/snmpd.conf" -Lf "$data/snmpd.log" &
snmpd_pid=$!
for _ in $(seq 100); do
  [ -S "$data/agentx.sock" ] && break
  sleep 0.1
done
"$bin/vzsnmp" --agentx-socket "$data/agentx.sock" --socket "$VZ_PLATFORM_SOCKET" -f \
  --log "$data/vzsnmp.log" &
vzsnmp_pid=$!
fail() {
  echo "run: $*" >&2
  for log in vzsnmp.log snmpd.log; do
    [ -s "$data/$log" ] && { echo "--- $data/$log" >&2; tail -n 20 "$data/$log" >&2; }
  done
  exit 1
}
# Ready means registered with snmpd (a row of the table answers through it)
# and subscribed to the daemon's change stream (its own log says so).
ready=
for _ in $(seq 100); do
  if grep -q "subscribed.* to the daemon's change stream" "$data/vzsnmp.log" 2>/dev/null &&
    snmpwalk -m VERERAREVOZIZ-MIB -M "+$root/mibs" -v2c -c public "127.0.0.1:$snmp_port" \
      vzrTrustpointTable 2>/dev/null | grep -q corp-ca; then
    ready=1
    break
  fi
  kill -0 "$vzsnmp_pid" 2>/dev/null || fail "vzsnmp exited"
  sleep 0.1
done
[ -n "$ready" ] || fail "vzsnmp did not register with snmpd and subscribe within 10 s"
snmp() {
  local tool=$1
  shift
  echo
  echo "\$ $tool -v2c -c public${*:+ $*} 127.0.0.1:$snmp_port vzrTrustpointTable"
  "$tool" -m VERERAREVOZIZ-MIB -M "+$root/mibs" -v2c -c public "$@" "127.0.0.1:$snmp_port" \
    vzrTrustpointTable
}
echo
echo "snmpd on udp:127.0.0.1:$snmp_port relays to vzsnmp on $data/agentx.sock"
snmp snmpwalk | tee "$data/walk.txt"
for label in corp-ca lab; do
  grep -q "\"$label\"" "$data/walk.txt" || fail "the walk shows no trustpoint $label"
done
snmp snmptable -Ci
# One change, received by snmptrapd as the subagent's notification.
step trustpoint set lab --param1 9
for _ in $(seq 50); do
  grep -q vzrConfigChange "$data/snmptrapd.log" 2>/dev/null && break
  sleep 0.1
done
grep -q vzrConfigChange "$data/snmptrapd.log" 2>/dev/null ||
  fail "snmptrapd received no notification of the change within 5 s"
echo
echo "snmptrapd on udp:127.0.0.1:$trap_port received:"
grep vzrConfigChange "$data/snmptrapd.log" | tail -n 1 | tr '\t' '\n' | sed 's/^/  /'
stop_snmp

# The daemon writes its event history to its log on SIGUSR1.
kill -USR1 "$vzd_pid"
sleep 0.2
echo
echo "last events in $data/vzd.log:"
tail -n 5 "$data/vzd.log"

stop_daemon
echo
echo "daemon stopped; the configuration stays in $data (exported to $data/config.json)"
