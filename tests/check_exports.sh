#!/bin/sh
# Compares the dynamic symbols a shared object defines with a list of names.
# Usage: check_exports.sh LIBRARY NAMES_FILE. Exits 0 when they are equal.
set -eu
lib=$1
want=$2
got=$(mktemp)
trap 'rm -f "$got"' EXIT
nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' |
  grep -v -E '^(_init|_fini|_edata|_end|__bss_start)$' | sort -u >"$got"
if sort -u "$want" | diff -u - "$got"; then
  echo "exports match: $(wc -l <"$got") names"
else
  echo "exported names differ from $want (- missing, + unexpected)" >&2
  exit 1
fi
