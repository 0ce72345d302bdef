#!/bin/bash
# vzcfg_walk_bench.sh: what `vzcfg walk filter-maps` costs beside
# `vzcfg filter-map list` on a table of many maps, through the daemon and
# with --db, for the programs of one build (so that two builds can be
# measured side by side, before and after a change).
#
# The walk shows the table in label order and the list in key order; a walk
# of label-order steps reads the whole table at every step, so its time
# grows with the square of the table, while a walk read in key order and
# sorted costs about what the list costs. Target: at 10,000 maps the walk
# within 2x of the list.
#
# Usage: bench/vzcfg_walk_bench.sh BUILD_DIR [MAPS] [RUNS]
#   BUILD_DIR holds vzcfg and vzd; MAPS defaults to 10000, RUNS (timed runs
#   of each command, the best and the median printed) to 5. Pin it, as in
#   `taskset -c 13,14 bench/vzcfg_walk_bench.sh build/default`.
# Everything lives in a temporary directory, removed at the end; the daemon
# it starts is stopped by its pid.
set -euo pipefail
bin=$(cd "$1" && pwd)
maps=${2:-10000}
runs=${3:-5}
work=$(mktemp -d /tmp/vzcfg-walk-bench.XXXXXX)
chmod go-w "$work"
vzd_pid=
cleanup() {
  if [ -n "$vzd_pid" ]; then kill "$vzd_pid" 2>/dev/null && wait "$vzd_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export VZ_PLATFORM_DATA_DIR=$work VZ_PLATFORM_SOCKET=$work/vzd.sock VZ_PLATFORM_STORE=lmdb

# One document of MAPS filter maps, imported on the file.
python3 - "$maps" >"$work/maps.json" <<'EOF'
import json, sys
n = int(sys.argv[1])
maps = [{"name": "map-%d" % i, "subject": "CN=%d" % i} for i in range(n)]
print(json.dumps({"format": "vererarevoziz-config", "version": 1, "filter_maps": maps}))
EOF
"$bin/vzcfg" --db conf.db import "$work/maps.json" >/dev/null

"$bin/vzd" --conf conf.db --debug debug.db --log "$work/vzd.log" 2>"$work/vzd.stderr" &
vzd_pid=$!
for _ in $(seq 100); do grep -q "listening on" "$work/vzd.stderr" && break; sleep 0.1; done

# Prints "best median" in seconds of RUNS runs of the command.
timed() {
  local times=()
  for _ in $(seq "$runs"); do
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    times+=("$(echo "$end - $start" | bc)")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk '{t[NR] = $1} END {printf "%.3f %.3f", t[1], t[int((NR + 1) / 2)]}'
}

echo "maps: $maps, runs: $runs, build: $bin"
for how in daemon db; do
  db=()
  [ "$how" = db ] && db=(--db conf.db)
  list=$(timed "$bin/vzcfg" "${db[@]}" filter-map list)
  walk=$(timed "$bin/vzcfg" "${db[@]}" walk filter-maps)
  echo "$how: filter-map list best/median ${list/ //} s; walk filter-maps ${walk/ //} s;" \
    "walk/list (medians) $(echo "scale=2; ${walk#* } / ${list#* }" | bc)"
done
