#!/usr/bin/env bash
# Builds the project and runs the whole test suite in the three builds:
# native, AddressSanitizer + UndefinedBehaviorSanitizer, and 32-bit x86.
# Usage: scripts/test-all.sh [preset ...]   (default: all three)
set -euo pipefail
cd "$(dirname "$0")/.."

bash .ci/install-deps

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default asan x86-32)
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
