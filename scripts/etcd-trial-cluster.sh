#!/usr/bin/env bash
# A three-member etcd cluster on loopback for trying the storage service's
# etcd backend: its own certificate authority, certificates for the members
# and for the daemon (made with openssl), TLS with client certificates on
# the client and peer links, data in DIR. Not for production: the keys lie
# unencrypted in DIR.
#
# Usage: scripts/etcd-trial-cluster.sh start DIR [BASE_PORT]
#        scripts/etcd-trial-cluster.sh stop DIR
# start prints the settings that point vzd and vzcfg at the cluster; the
# members listen on BASE_PORT, +2, +4 (clients) and +1, +3, +5 (peers),
# 22379 by default. stop ends the members it started, by the pids it kept.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
base=${3:-22379}
[ -n "$cmd" ] && [ -n "$dir" ] || {
  echo "usage: $0 start|stop DIR [BASE_PORT]" >&2
  exit 2
}

# SIGTERM, then SIGKILL for a member still there after 10 s.
stop() {
  local pids=()
  for f in "$dir"/m?.pid; do
    [ -e "$f" ] || continue
    pids+=("$(cat "$f")")
    rm -f "$f"
  done
  [ ${#pids[@]} -gt 0 ] || return 0
  kill "${pids[@]}" 2>/dev/null || true
  for _ in $(seq 1 50); do
    local alive=0
    for p in "${pids[@]}"; do
      kill -0 "$p" 2>/dev/null && alive=1
    done
    [ $alive -eq 1 ] || return 0
    sleep 0.2
  done
  kill -9 "${pids[@]}" 2>/dev/null || true
}

certificates() {
  local key="openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
  [ -e "$dir/ca.crt" ] && return
  printf '[member]\nsubjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth,clientAuth\n[client]\nextendedKeyUsage=clientAuth\n' >"$dir/ext.cnf"
  $key -x509 -days 365 -keyout "$dir/ca.key" -out "$dir/ca.crt" -subj /CN=vz-trial-ca 2>/dev/null
  for name in member vzd; do
    section=client
    [ "$name" = member ] && section=member
    $key -keyout "$dir/$name.key" -out "$dir/$name.csr" -subj "/CN=$name" 2>/dev/null
    openssl x509 -req -days 365 -in "$dir/$name.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" \
      -CAcreateserial -out "$dir/$name.crt" -extfile "$dir/ext.cnf" -extensions "$section" 2>/dev/null
  done
  chmod 600 "$dir"/*.key
}

start() {
  command -v etcd >/dev/null || {
    echo "no etcd: install etcd-server (apt-get install etcd-server)" >&2
    exit 1
  }
  mkdir -p "$dir"
  chmod 700 "$dir"
  certificates
  local cluster="" endpoints=""
  for i in 0 1 2; do
    cluster+="${cluster:+,}m$i=https://127.0.0.1:$((base + 2 * i + 1))"
    endpoints+="${endpoints:+,}https://127.0.0.1:$((base + 2 * i))"
  done
  for i in 0 1 2; do
    local client="https://127.0.0.1:$((base + 2 * i))" peer="https://127.0.0.1:$((base + 2 * i + 1))"
    etcd --name "m$i" --data-dir "$dir/m$i" \
      --listen-client-urls "$client" --advertise-client-urls "$client" \
      --listen-peer-urls "$peer" --initial-advertise-peer-urls "$peer" \
      --initial-cluster "$cluster" --initial-cluster-state new --initial-cluster-token vz-trial \
      --cert-file "$dir/member.crt" --key-file "$dir/member.key" \
      --trusted-ca-file "$dir/ca.crt" --client-cert-auth \
      --peer-cert-file "$dir/member.crt" --peer-key-file "$dir/member.key" \
      --peer-trusted-ca-file "$dir/ca.crt" --peer-client-cert-auth \
      --logger zap --log-level warn >>"$dir/m$i.log" 2>&1 &
    echo $! >"$dir/m$i.pid"
  done
  for _ in $(seq 1 100); do
    if ETCDCTL_API=3 etcdctl --endpoints "$endpoints" --cacert "$dir/ca.crt" \
      --cert "$dir/vzd.crt" --key "$dir/vzd.key" endpoint health >/dev/null 2>&1; then
      cat <<EOF
export VZ_PLATFORM_STORE=etcd
export VZ_PLATFORM_ETCD_ENDPOINTS=$endpoints
export VZ_PLATFORM_ETCD_CA=$dir/ca.crt
export VZ_PLATFORM_ETCD_CERT=$dir/vzd.crt
export VZ_PLATFORM_ETCD_KEY=$dir/vzd.key
EOF
      return
    fi
    sleep 0.2
  done
  echo "the cluster did not become healthy; see $dir/m0.log" >&2
  stop
  exit 1
}

case $cmd in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop DIR [BASE_PORT]" >&2; exit 2 ;;
esac
