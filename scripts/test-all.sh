#!/usr/bin/env bash
# Builds the project and runs the whole test suite in each build: native,
# AddressSanitizer + UndefinedBehaviorSanitizer, 32-bit x86, clang and
# big-endian s390x (under qemu-user; the kernel runs the s390x programs the
# tests start through a binfmt_misc entry that lives for that test run only),
# and the fuzz preset runs each libFuzzer target for 30 s (label fuzz). The
# heavy groups (CTest labels slow, fuzz, soak, crashpoint, packaging, snmp,
# cluster) run in the native build only; the other test presets skip them by
# label. At the end it prints each preset's build and test time and the 10
# slowest tests of all the runs (CTest's own timing).
#
# The builds run one after another, and each preset's tests run in the
# background while the next preset builds: a test run spends most of its
# time waiting (the 150-second command-runner test, daemons and their
# clients), so the cores stay busy. The test runs themselves go one at a
# time, in the presets' order: a run starts once its build and the run
# before it have ended. Each run's output is kept in build/<preset>/test-all.log
# and printed once it has ended. The fuzz preset comes last, so its targets
# have the cores to themselves for their 30 s each.
# Usage: scripts/test-all.sh [preset ...]   (default: all of them)
set -euo pipefail
cd "$(dirname "$0")/.."

bash .ci/install-deps test --log var/install-deps.log

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default asan x86-32 clang s390x fuzz)
jobs=$(nproc)
# Job control gives each background test run a process group of its own,
# which the exit trap can stop as a whole.
set -m

# The emulated architecture of a cross preset, if any.
emulated_arch() {
  case $1 in
    s390x) echo s390x ;;
  esac
}

# The CTest timing of each test of a preset's last run, one "seconds
# preset test" line each (from the run's own log).
test_times() {
  local log=build/$1/Testing/Temporary/LastTest.log
  [ -f "$log" ] || return 0
  awk -v preset="$1" '/^[0-9]+\/[0-9]+ Testing: /{name=$3}
    /^Test time =/{printf "%8.2f s  %-7s %s\n", $4, preset, name}' "$log"
}

# run_tests PRESET [AFTER AFTER_PID]: one preset's test run, in the
# background. It starts when the run before it (preset AFTER, process
# AFTER_PID) has ended, that is written its duration or gone, and writes its
# own duration to build/PRESET/test-all.seconds.
run_tests() {
  local p=$1 after=${2:-} after_pid=${3:-} arch started rc=0
  while [ -n "$after" ] && [ ! -e "build/$after/test-all.seconds" ] &&
    kill -0 "$after_pid" 2>/dev/null; do
    sleep 0.5
  done
  started=$SECONDS
  arch=$(emulated_arch "$p")
  if [ -n "$arch" ]; then
    # Without the entry (no root, no binfmt_misc) the tests that start
    # programs fail and say so; the other presets still run.
    bash scripts/binfmt-qemu.sh register "$arch" "$BASHPID" ||
      echo "warning: the kernel cannot run $arch programs; tests that start them will fail" >&2
  fi
  # The native run holds the 150-second command-runner test, which sleeps
  # throughout: one slot more keeps every core busy beside it.
  local test_jobs=$jobs
  [ "$p" != default ] || test_jobs=$((jobs + 1))
  ctest --preset "$p" -j "$test_jobs" </dev/null || rc=$?
  [ -z "$arch" ] || bash scripts/binfmt-qemu.sh unregister "$arch" "$BASHPID"
  echo $((SECONDS - started)) >"build/$p/test-all.seconds"
  return $rc
}

failed=()
times=()
slowest=()
declare -A built_in tester
queue=() # presets whose test run is not yet reported, in order
last=
stop_testers() {
  local p
  for p in "${queue[@]}"; do
    kill -TERM -- "-${tester[$p]}" 2>/dev/null || true
  done
}
trap stop_testers EXIT

# report_tests [wait]: prints and records every test run at the head of the
# queue that has ended (with "wait", every one, waiting for each).
report_tests() {
  local p rc
  while [ ${#queue[@]} -gt 0 ]; do
    p=${queue[0]}
    if [ "${1:-}" != wait ] && kill -0 "${tester[$p]}" 2>/dev/null; then
      return 0
    fi
    rc=0
    wait "${tester[$p]}" || rc=$?
    queue=("${queue[@]:1}")
    echo "=== test: $p"
    cat "build/$p/test-all.log"
    [ $rc -eq 0 ] || failed+=("$p")
    times+=("$p: build ${built_in[$p]} s, tests $(cat "build/$p/test-all.seconds" 2>/dev/null || echo '?') s")
    mapfile -t -O ${#slowest[@]} slowest < <(test_times "$p")
  done
}

for p in "${presets[@]}"; do
  report_tests
  echo "=== build: $p"
  started=$SECONDS
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p" -j "$jobs"
  built_in[$p]=$((SECONDS - started))
  echo "=== tests of $p started (in the background; output in build/$p/test-all.log)"
  rm -f "build/$p/test-all.seconds"
  run_tests "$p" ${last:+"$last" "${tester[$last]}"} >"build/$p/test-all.log" 2>&1 &
  tester[$p]=$!
  last=$p
  queue+=("$p")
done
report_tests wait
trap - EXIT

echo "=== times (on $jobs cores; each preset's tests beside the next preset's build)"
printf '  %s\n' "${times[@]}"
echo "  whole run: $SECONDS s"
if [ ${#slowest[@]} -gt 0 ]; then
  echo "=== the 10 slowest tests"
  printf '%s\n' "${slowest[@]}" | sort -rn | awk 'NR <= 10'
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "test suite failed in: ${failed[*]}" >&2
  exit 1
fi
echo "test suite passed in: ${presets[*]}"
