#!/usr/bin/env bash
# Starts a three-member etcd cluster on loopback for trying the daemon on
# the replicated storage backend, and stops it again. Nothing here is a
# system service: the members are plain processes of the caller, their
# pids kept in DIR, their data, logs and certificates too.
#
#   bash scripts/etcd-cluster.sh start DIR   # CA, certificates, 3 members, prints the settings
#   bash scripts/etcd-cluster.sh stop DIR    # stops the members by their pids
#
# start makes a certificate authority (DIR/ca.pem), one certificate per
# member (serving and peer, for 127.0.0.1) and one client certificate
# (DIR/client.pem, DIR/client-key.pem, common name "vzd") with openssl;
# client and peer links use TLS and require a certificate of that
# authority. It picks free ports, waits until every member answers its
# health check and prints the endpoints and the VZ_PLATFORM_ETCD_* lines
# to export. Member N listens for clients on DIR/ports (line N, first
# number) and for peers on the second.
#
# Timings. The members send heartbeats every 50 ms and elect a new leader
# after 500 ms without one (etcd's own defaults are 100 and 1000 ms); the
# writer's lease is 2 s, renewed every 0.5 s. When the writer's daemon and
# member die together, the standby wins once the lease has run out, at
# most 2 s after the last renewal, and looks every 0.2 s: about 2.5 s.
# When that member also led the cluster, a new leader comes first: the
# election takes 0.5 to 1 s (the time-out, randomised up to twice it),
# and the new leader extends every lease by its election time-out, so the
# lease runs out 0.5 + 2 s after that: at most 1 + 0.5 + 2 + 0.2 = 3.7 s,
# under 5 s. With etcd's own timings the same sum is up to
# 2 + 1 + 2 + 0.2 = 5.2 s. Losing the leader alone never ends the
# writer's term: only the cluster's answer to a renewal does.
heartbeat_ms=50
election_ms=500
set -euo pipefail

usage() {
  echo "usage: $0 start|stop DIR" >&2
  exit 2
}
[ $# -eq 2 ] || usage
action=$1
dir=$2

members=(m1 m2 m3)

stop_members() {
  for m in "${members[@]}"; do
    local pidfile=$dir/$m.pid
    [ -s "$pidfile" ] || continue
    local pid
    pid=$(cat "$pidfile")
    # Only a process that is still the etcd member we started.
    if kill -0 "$pid" 2>/dev/null && grep -q "etcd" "/proc/$pid/cmdline" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -f "$pidfile"
  done
}

# A port nothing on this machine listens on or connects from.
free_port() {
  local used port
  used=$(ss -Htan | awk '{print $4; print $5}' | sed 's/.*://' | sort -u)
  while :; do
    port=$((20000 + RANDOM % 40000))
    if ! grep -qx "$port" <<<"$used" && ! grep -qx "$port" "$dir/ports.taken" 2>/dev/null; then
      echo "$port" >>"$dir/ports.taken"
      echo "$port"
      return
    fi
  done
}

make_certs() {
  local tls=$dir/tls
  mkdir -p "$tls"
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=vz-etcd-ca" \
    -keyout "$dir/ca-key.pem" -out "$dir/ca.pem" 2>/dev/null
  # name, subject, extended key usage
  issue() {
    local name=$1 cn=$2 usage=$3
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=%s\n' "$usage" \
      >"$tls/$name.ext"
    openssl req -newkey rsa:2048 -nodes -subj "/CN=$cn" -keyout "$dir/$name-key.pem" \
      -out "$tls/$name.csr" 2>/dev/null
    openssl x509 -req -in "$tls/$name.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca-key.pem" \
      -CAcreateserial -days 30 -extfile "$tls/$name.ext" -out "$dir/$name.pem" 2>/dev/null
  }
  for m in "${members[@]}"; do issue "$m" "$m" serverAuth,clientAuth; done
  issue client vzd clientAuth
  chmod 0600 "$dir"/*-key.pem
}

start_members() {
  : >"$dir/ports"
  rm -f "$dir/ports.taken"
  local cluster="" i=0
  local client_ports=() peer_ports=()
  for m in "${members[@]}"; do
    client_ports+=("$(free_port)")
    peer_ports+=("$(free_port)")
    cluster+="${cluster:+,}$m=https://127.0.0.1:${peer_ports[$i]}"
    echo "${client_ports[$i]} ${peer_ports[$i]}" >>"$dir/ports"
    i=$((i + 1))
  done
  i=0
  for m in "${members[@]}"; do
    nohup etcd --name "$m" --data-dir "$dir/$m.data" \
      --listen-client-urls "https://127.0.0.1:${client_ports[$i]}" \
      --advertise-client-urls "https://127.0.0.1:${client_ports[$i]}" \
      --listen-peer-urls "https://127.0.0.1:${peer_ports[$i]}" \
      --initial-advertise-peer-urls "https://127.0.0.1:${peer_ports[$i]}" \
      --initial-cluster "$cluster" --initial-cluster-state new \
      --initial-cluster-token "vz-$(basename "$dir")" \
      --client-cert-auth --trusted-ca-file "$dir/ca.pem" \
      --cert-file "$dir/$m.pem" --key-file "$dir/$m-key.pem" \
      --peer-client-cert-auth --peer-trusted-ca-file "$dir/ca.pem" \
      --peer-cert-file "$dir/$m.pem" --peer-key-file "$dir/$m-key.pem" \
      --heartbeat-interval "$heartbeat_ms" --election-timeout "$election_ms" \
      >"$dir/$m.log" 2>&1 </dev/null &
    echo $! >"$dir/$m.pid"
    i=$((i + 1))
  done
  endpoints=""
  for p in "${client_ports[@]}"; do endpoints+="${endpoints:+,}https://127.0.0.1:$p"; done
}

wait_healthy() {
  for _ in $(seq 100); do
    if ETCDCTL_API=3 etcdctl --endpoints "$endpoints" --cacert "$dir/ca.pem" \
      --cert "$dir/client.pem" --key "$dir/client-key.pem" --command-timeout 1s \
      endpoint health >/dev/null 2>&1; then
      return 0
    fi
    for m in "${members[@]}"; do
      if ! kill -0 "$(cat "$dir/$m.pid")" 2>/dev/null; then
        echo "member $m ended; its log:" >&2
        tail -n 20 "$dir/$m.log" >&2
        stop_members
        exit 1
      fi
    done
    sleep 0.2
  done
  echo "the cluster did not become healthy within 20 s (logs in $dir)" >&2
  stop_members
  exit 1
}

case $action in
  start)
    command -v etcd >/dev/null || {
      echo "no etcd on PATH (Debian package etcd-server)" >&2
      exit 1
    }
    mkdir -p "$dir"
    chmod 0700 "$dir"
    dir=$(cd "$dir" && pwd)
    for m in "${members[@]}"; do
      if [ -s "$dir/$m.pid" ] && kill -0 "$(cat "$dir/$m.pid")" 2>/dev/null; then
        echo "a member of $dir runs already (pid $(cat "$dir/$m.pid")); stop it first" >&2
        exit 1
      fi
    done
    rm -rf "$dir"/m?.data
    make_certs
    start_members
    wait_healthy
    echo "cluster of 3 members up; endpoints: $endpoints"
    echo "# the first endpoint is this machine's member; export these for vzd and vzcfg:"
    echo "export VZ_PLATFORM_STORE=etcd"
    echo "export VZ_PLATFORM_ETCD_ENDPOINTS=$endpoints"
    echo "export VZ_PLATFORM_ETCD_CA=$dir/ca.pem"
    echo "export VZ_PLATFORM_ETCD_CERT=$dir/client.pem"
    echo "export VZ_PLATFORM_ETCD_KEY=$dir/client-key.pem"
    echo "# stop: bash $0 stop $dir"
    ;;
  stop)
    [ -d "$dir" ] || {
      echo "no directory $dir" >&2
      exit 1
    }
    stop_members
    echo "cluster in $dir stopped"
    ;;
  *) usage ;;
esac
