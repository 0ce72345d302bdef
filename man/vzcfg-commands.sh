#!/bin/sh
# Writes the COMMANDS section of vzcfg's manual page (help2man include form)
# from the program's own help: every TABLE ACTION with its summary and the
# options of `vzcfg TABLE ACTION --help`, so the page lists what the
# program accepts.
# Usage: vzcfg-commands.sh VZCFG > commands.h2m
set -eu
vzcfg=$1
echo "[COMMANDS]"
"$vzcfg" --help | awk '/^commands:/ {on = 1; next} /^$/ {on = 0} on' |
while IFS= read -r line; do
  # "  TABLE ACTION ARGS   summary": the command is the lower-case words
  # before the arguments (upper case or bracketed) and the summary.
  words=$(printf '%s\n' "$line" | sed -E 's/^  ([a-z-]+( [a-z-]+)?)( [A-Z[].*| {2,}.*)$/\1/')
  # shellcheck disable=SC2086
  help=$("$vzcfg" $words --help)
  usage=$(printf '%s\n' "$help" | sed -n 's/^usage: vzcfg \[GLOBAL OPTIONS\] //p')
  summary=$(printf '%s\n' "$help" | sed -n '3p')
  printf '.SS "%s"\n%s\n' "$(printf '%s' "$usage" | sed 's/-/\\-/g')" \
    "$(printf '%s' "$summary" | sed 's/-/\\-/g')"
  printf '%s\n' "$help" | awk '/^options:/ {on = 1; next} /^$/ {on = 0} on' |
  while IFS= read -r opt; do
    name=$(printf '%s\n' "$opt" | sed -E 's/^ +(--[a-z0-9-]+( [A-Z]+)?) +.*/\1/')
    text=$(printf '%s\n' "$opt" | sed -E 's/^ +--[a-z0-9-]+( [A-Z]+)? +//')
    printf '.TP\n\\fB%s\\fR%s\n%s\n' "$(printf '%s' "${name%% *}" | sed 's/-/\\-/g')" \
      "$(case "$name" in *" "*) printf ' \\fI%s\\fR' "${name#* }" ;; esac)" \
      "$(printf '%s' "$text" | sed 's/-/\\-/g')"
  done
done
