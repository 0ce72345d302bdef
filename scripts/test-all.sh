#!/usr/bin/env bash
# Builds the project and runs the whole test suite in each build: native,
# AddressSanitizer + UndefinedBehaviorSanitizer, 32-bit x86 and clang. The
# heavy groups (CTest labels slow, fuzz, soak, crashpoint, packaging, snmp)
# run in the native build only; the other test presets skip them by label.
# Usage: scripts/test-all.sh [preset ...]   (default: all of them)
set -euo pipefail
cd "$(dirname "$0")/.."

bash .ci/install-deps

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default asan x86-32 clang)
jobs=$(nproc)

failed=()
for p in "${presets[@]}"; do
  echo "=== build: $p"
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p" -j "$jobs"
  echo "=== test: $p"
  if ! ctest --preset "$p" -j "$jobs"; then
    failed+=("$p")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "test suite failed in: ${failed[*]}" >&2
  exit 1
fi
echo "test suite passed in: ${presets[*]}"
