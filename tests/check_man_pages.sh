#!/bin/sh
# check_man_pages.sh: the manual pages hold every option and every platform
# setting, so they cannot drift from the programs. It fails when an option
# that a program's --help lists (for vzcfg also each command's
# `vzcfg TABLE ACTION --help`, in that command's own subsection) is missing
# from the program's page, or when a VZ_PLATFORM_* setting the platform
# reads (a quoted name in platform/*.cc) is missing from vzplatform(7) or
# from a program page's ENVIRONMENT section. The generated pages follow
# --help at every build, so this catches a generator that loses an option;
# vzplatform(7) and the ENVIRONMENT section are written by hand, so this
# catches a setting added without its documentation.
# Usage: check_man_pages.sh PAGES_MADE MAN_DIR SOURCE_DIR PROGRAM...
#   PAGES_MADE is 1 when the build makes the pages (it has help2man, is no
#   cross build and VZ_MAN is on), MAN_DIR holds NAME.8.gz of each PROGRAM
#   and vzplatform.7.gz.
# Exits 77 (skipped) when the build makes no pages.
set -eu
pages_made=$1 man_dir=$2 src=$3
shift 3
if [ "$pages_made" != 1 ]; then
  echo "this build makes no manual pages (no help2man, a cross build or VZ_MAN=OFF)"
  exit 77
fi

failures=0
fail() {
  echo "missing: $*" >&2
  failures=$((failures + 1))
}

# A page as plain text: no font changes, \- as -, the section's lines only
# when a section name is given.
page_text() { # PAGE [SECTION]
  gzip -dc "$1" | sed -e 's/\\f[BIRP]//g' -e 's/\\-/-/g' |
    awk -v want="${2:-}" 'want == "" {print; next}
      /^\.SH / {on = ($0 ~ "^\\.SH \"?" want "\"?$")} on'
}

# The options a --help text lists: the option words at the head of each
# line that starts (after its indent) with a dash, such as "-h, --help".
listed_options() {
  sed -nE 's/^ +(-[^ ].*)$/\1/p' | sed -E 's/   *.*//' |
    grep -oE '(^|[ ,])--?[a-zA-Z0-9][a-z0-9-]*' | sed -E 's/^[ ,]//' | sort -u
}

# Fails for each option of OPTIONS (one a line) that TEXT_FILE lacks as a word.
expect_options() { # WHERE TEXT_FILE OPTIONS
  for opt in $3; do
    grep -qE -e "(^|[^a-z0-9-])$opt([^a-z0-9-]|\$)" "$2" || fail "$1: $opt"
  done
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

settings=$(grep -ohE '"VZ_PLATFORM_[A-Z0-9_]+"' "$src"/platform/*.cc | tr -d '"' | sort -u)
[ -n "$settings" ] || { echo "no VZ_PLATFORM_* setting found in $src/platform" >&2; exit 1; }
expect_settings() { # WHERE TEXT_FILE
  for setting in $settings; do
    grep -qE -e "(^|[^A-Z0-9_])$setting([^A-Z0-9_]|\$)" "$2" || fail "$1: $setting"
  done
}

[ -f "$man_dir/vzplatform.7.gz" ] || { echo "no $man_dir/vzplatform.7.gz" >&2; exit 1; }
page_text "$man_dir/vzplatform.7.gz" >"$work/vzplatform.txt"
expect_settings "vzplatform(7)" "$work/vzplatform.txt"
echo "vzplatform(7): $(echo "$settings" | wc -l) platform settings checked"

for program in "$@"; do
  name=$(basename "$program")
  page=$man_dir/$name.8.gz
  [ -f "$page" ] || { fail "the page $page"; continue; }
  page_text "$page" >"$work/$name.txt"
  page_text "$page" ENVIRONMENT >"$work/$name.env"
  expect_settings "$name(8) ENVIRONMENT" "$work/$name.env"
  options=$("$program" --help | listed_options)
  expect_options "$name(8)" "$work/$name.txt" "$options"
  summary="$name(8): $(echo "$options" | wc -l) options"
  if [ "$name" = vzcfg ]; then
    # Each command's options belong to its own subsection of COMMANDS.
    commands=0 command_options=0
    "$program" --help | awk '/^commands:/ {on = 1; next} /^$/ {on = 0} on' |
      sed -E 's/^  ([a-z-]+( [a-z-]+)?)( [A-Z[].*| {2,}.*)$/\1/' >"$work/commands"
    while IFS= read -r words; do
      commands=$((commands + 1))
      awk -v words="$words" '/^\.S[SH] / {on = index($0, ".SS \"" words " ") == 1 ||
        $0 == ".SS \"" words "\""} on' "$work/$name.txt" >"$work/section"
      [ -s "$work/section" ] || { fail "$name(8): the command $words"; continue; }
      # shellcheck disable=SC2086
      own=$("$program" $words --help | awk '/^options:/ {on = 1; next} /^$/ {on = 0} on' |
        listed_options)
      command_options=$((command_options + $(printf '%s' "$own" | grep -c . || true)))
      expect_options "$name(8) $words" "$work/section" "$own"
    done <"$work/commands"
    summary="$summary; $commands commands with $command_options options of their own"
  fi
  echo "$summary; $(echo "$settings" | wc -l) settings in ENVIRONMENT"
done

if [ "$failures" -gt 0 ]; then
  echo "$failures option(s) or setting(s) missing from the manual pages" >&2
  exit 1
fi
echo "every option and platform setting is in the manual pages"
