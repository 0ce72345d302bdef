#!/bin/sh
# Runs one fuzz target for VZ_FUZZ_SECONDS seconds (30 by default) on its
# seed corpus. New inputs and any crashing input go to WORK_DIR; the seed
# corpus is only read (add a crashing input to it once its fault is mended).
# The storage service runs strict (VZ_PLATFORM_STRICT=1), as in the tests.
# Usage: fuzz/run.sh TARGET SEED_DIR WORK_DIR
set -eu
export VZ_PLATFORM_STRICT=1
target=$1
seeds=$2
work=$3
mkdir -p "$work/corpus"
exec "$target" -max_total_time="${VZ_FUZZ_SECONDS:-30}" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$seeds"
