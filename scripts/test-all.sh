#!/usr/bin/env bash
# Builds the project and runs the whole test suite in each build: native,
# AddressSanitizer + UndefinedBehaviorSanitizer, 32-bit x86, clang and
# big-endian s390x (under qemu-user; the kernel runs the s390x programs the
# tests start through a binfmt_misc entry that lives for that step only),
# and the fuzz preset runs each libFuzzer target for 30 s (label fuzz). The
# heavy groups (CTest labels slow, fuzz, soak, crashpoint, packaging, snmp,
# cluster) run in the native build only; the other test presets skip them by
# label. At the end it prints each preset's build and test time and the 10
# slowest tests of all the runs (CTest's own timing).
# Usage: scripts/test-all.sh [preset ...]   (default: all of them)
set -euo pipefail
cd "$(dirname "$0")/.."

bash .ci/install-deps test --log var/install-deps.log

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default asan x86-32 clang s390x fuzz)
jobs=$(nproc)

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

failed=()
times=()
slowest=()
for p in "${presets[@]}"; do
  echo "=== build: $p"
  started=$SECONDS
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p" -j "$jobs"
  built=$SECONDS
  echo "=== test: $p"
  arch=$(emulated_arch "$p")
  if [ -n "$arch" ]; then
    # Without the entry (no root, no binfmt_misc) the tests that start
    # programs fail and say so; the other presets still run.
    bash scripts/binfmt-qemu.sh register "$arch" ||
      echo "warning: the kernel cannot run $arch programs; tests that start them will fail" >&2
    trap 'bash scripts/binfmt-qemu.sh unregister "$arch"' EXIT
  fi
  # The native run holds the 150-second command-runner test, which sleeps
  # throughout: one slot more keeps every core busy beside it.
  test_jobs=$jobs
  [ "$p" != default ] || test_jobs=$((jobs + 1))
  if ! ctest --preset "$p" -j "$test_jobs"; then
    failed+=("$p")
  fi
  if [ -n "$arch" ]; then
    bash scripts/binfmt-qemu.sh unregister "$arch"
    trap - EXIT
  fi
  times+=("$p: build $((built - started)) s, tests $((SECONDS - built)) s")
  mapfile -t -O ${#slowest[@]} slowest < <(test_times "$p")
done

echo "=== times (on $jobs cores)"
printf '  %s\n' "${times[@]}"
if [ ${#slowest[@]} -gt 0 ]; then
  echo "=== the 10 slowest tests"
  printf '%s\n' "${slowest[@]}" | sort -rn | awk 'NR <= 10'
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "test suite failed in: ${failed[*]}" >&2
  exit 1
fi
echo "test suite passed in: ${presets[*]}"
