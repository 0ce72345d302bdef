#!/usr/bin/env bash
# Every source file of the tree stays one a newcomer reads in one sitting:
# no C or C++ source or header, shell script or CMake file is longer than
# MAX lines (700 unless given). Prints each longer file with its count and
# fails; a file that grows past the bound is split along its seams.
# Usage: check_file_sizes.sh SOURCE_DIR [MAX]
set -euo pipefail
cd "$1"
max=${2:-700}

sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z -- '*.c' '*.cc' '*.h' '*.sh' '*.cmake' 'CMakeLists.txt' '*/CMakeLists.txt'
  else
    find . -path ./build -prune -o -type f \( -name '*.c' -o -name '*.cc' -o -name '*.h' \
      -o -name '*.sh' -o -name '*.cmake' -o -name CMakeLists.txt \) -print0
  fi
}

status=0
while IFS= read -r -d '' f; do
  [ -f "$f" ] || continue
  n=$(wc -l <"$f")
  if [ "$n" -gt "$max" ]; then
    echo "$f: $n lines (at most $max: split it along its seams)"
    status=1
  fi
done < <(sources)
exit $status
