#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the README's examples with the built program and compares what they print with what the
# README shows, byte for byte, so the README cannot drift from the program. Every ```console
# block is run in a fresh directory holding a copy of examples/: each "$ " line is a command
# (bash, the program on PATH, standard error merged) and the lines up to the next command are
# exactly what it prints. The source line a failure report names ("Kind@trasomap(123): ...")
# moves with every change of the code that raised it; the check fails on it as on any other
# difference and then says so, and --update writes the program's line numbers into the README
# (nothing else), so that a change of the code is followed by one command. The quick start's
# claim "spoje.kml: N bytes" is checked against the example too.
# Usage: check_readme.sh [--update] README PROGRAM
set -euo pipefail
update=0
if [ "${1:-}" = --update ]; then
  update=1
  shift
fi
readme=$1
program=$(realpath "$2")
examples=$(dirname "$(realpath "$readme")")/examples
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/bin"
ln -s "$program" "$scratch/bin/trasomap"
# Lines of the README to rewrite with --update, as "LINE<TAB>TEXT".
: >"$scratch/fixes"

status=0
blocks=0
stale_lines=0
# run_block FILE: the commands and expected output of one block; each of its lines carries the
# README's line number in front, "LINE<TAB>TEXT".
run_block() {
  local block=$1 dir command expected first
  dir=$(mktemp -d "$scratch/run.XXXXXX")
  cp "$examples"/* "$dir"
  command=""
  expected=""
  first=0
  while IFS=$'\t' read -r number line || [ -n "$number" ]; do
    if [[ $line == '$ '* ]]; then
      [ -z "$command" ] || check "$dir" "$command" "$expected" "$first"
      command=${line#'$ '}
      expected=""
      first=$((number + 1))
    else
      expected+="$line"$'\n'
    fi
  done <"$block"
  [ -z "$command" ] || check "$dir" "$command" "$expected" "$first"
}

# The text with the line numbers of failure reports left out.
without_lines() {
  printf '%s' "$1" | sed -E 's/^([A-Za-z]+@[a-z]+)\([0-9]+\):/\1(…):/'
}

# check DIR COMMAND EXPECTED FIRST: runs the command; FIRST is the README line of its output.
check() {
  local dir=$1 command=$2 expected=$3 first=$4 actual
  actual=$(cd "$dir" && PATH="$scratch/bin:$PATH" bash -c "$command" 2>&1; echo x)
  actual=${actual%x}
  [ "$actual" != "$expected" ] || return 0
  if [ "$(without_lines "$actual"; echo x)" = "$(without_lines "$expected"; echo x)" ]; then
    if [ $update -eq 1 ]; then
      printf '%s' "$actual" | awk -v first="$first" '{ printf "%d\t%s\n", first + NR - 1, $0 }' \
        >>"$scratch/fixes"
      return 0
    fi
    stale_lines=1
  fi
  echo "README example \`$command\` prints:"
  printf '%s' "$actual" | sed 's/^/  | /'
  echo "but the README shows:"
  printf '%s' "$expected" | sed 's/^/  | /'
  status=1
}

n=0
inside=0
number=0
while IFS= read -r line || [ -n "$line" ]; do
  number=$((number + 1))
  if [ $inside -eq 0 ] && [ "$line" = '```console' ]; then
    inside=1
    n=$((n + 1))
    : >"$scratch/block$n"
  elif [ $inside -eq 1 ] && [ "$line" = '```' ]; then
    inside=0
  elif [ $inside -eq 1 ]; then
    printf '%d\t%s\n' "$number" "$line" >>"$scratch/block$n"
  fi
done <"$readme"
for ((i = 1; i <= n; i++)); do
  run_block "$scratch/block$i"
  blocks=$((blocks + 1))
done
[ "$blocks" -gt 0 ] || { echo "no \`\`\`console example in $readme"; exit 1; }
if [ -s "$scratch/fixes" ]; then
  awk -F '\t' 'NR == FNR { fix[$1] = substr($0, length($1) + 2); next }
               FNR in fix { print fix[FNR]; next } { print }' \
    "$scratch/fixes" "$readme" >"$scratch/readme"
  cat "$scratch/readme" >"$readme"
  echo "wrote the program's line numbers into $readme"
fi
if [ $stale_lines -eq 1 ]; then
  echo "the failure reports' source lines moved with the code:" \
    "tests/docs/check_readme.sh --update $readme $program writes them in"
fi

claimed=$(grep -oE 'spoje\.kml: [0-9]+ bytes' "$readme" | head -n 1 | grep -oE '[0-9]+' || true)
[ -n "$claimed" ] || { echo "the README states no size for the quick start's spoje.kml"; exit 1; }
dir=$(mktemp -d "$scratch/quick.XXXXXX")
cp "$examples/spoje.csv" "$dir"
(cd "$dir" && "$program" -o spoje.kml spoje.csv)
actual=$(wc -c <"$dir/spoje.kml")
if [ "$actual" -ne "$claimed" ]; then
  echo "the quick start's spoje.kml has $actual bytes; the README says $claimed"
  status=1
fi
exit $status
