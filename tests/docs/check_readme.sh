#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the README's examples with the built program and compares what they print with what the
# README shows, so the README cannot drift from the program. Every ```console block is run in a
# fresh directory holding a copy of examples/: each "$ " line is a command (bash, the program
# on PATH, standard error merged) and the lines up to the next command are exactly what it
# prints, except the source line a failure report names ("Kind@trasomap(123): ..."), which moves
# with every change of the code that raised it. The quick start's claim "spoje.kml: N bytes" is
# checked against the example too.
# Usage: check_readme.sh README PROGRAM
set -euo pipefail
readme=$1
program=$(realpath "$2")
examples=$(dirname "$(realpath "$readme")")/examples
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/bin"
ln -s "$program" "$scratch/bin/trasomap"

status=0
blocks=0
# run_block FILE: the commands and expected output of one block.
run_block() {
  local block=$1 dir command expected actual
  dir=$(mktemp -d "$scratch/run.XXXXXX")
  cp "$examples"/* "$dir"
  command=""
  expected=""
  while IFS= read -r line || [ -n "$line" ]; do
    if [[ $line == '$ '* ]]; then
      [ -z "$command" ] || check "$dir" "$command" "$expected"
      command=${line#'$ '}
      expected=""
    else
      expected+="$line"$'\n'
    fi
  done <"$block"
  [ -z "$command" ] || check "$dir" "$command" "$expected"
}

# The text with the line numbers of failure reports left out.
without_lines() {
  printf '%s' "$1" | sed -E 's/^([A-Za-z]+@[a-z]+)\([0-9]+\):/\1(…):/'
}

check() {
  local dir=$1 command=$2 expected=$3 actual
  actual=$(cd "$dir" && PATH="$scratch/bin:$PATH" bash -c "$command" 2>&1; echo x)
  actual=${actual%x}
  if [ "$(without_lines "$actual"; echo x)" != "$(without_lines "$expected"; echo x)" ]; then
    echo "README example \`$command\` prints:"
    printf '%s' "$actual" | sed 's/^/  | /'
    echo "but the README shows:"
    printf '%s' "$expected" | sed 's/^/  | /'
    status=1
  fi
}

n=0
inside=0
while IFS= read -r line || [ -n "$line" ]; do
  if [ $inside -eq 0 ] && [ "$line" = '```console' ]; then
    inside=1
    n=$((n + 1))
    : >"$scratch/block$n"
  elif [ $inside -eq 1 ] && [ "$line" = '```' ]; then
    inside=0
  elif [ $inside -eq 1 ]; then
    printf '%s\n' "$line" >>"$scratch/block$n"
  fi
done <"$readme"
for ((i = 1; i <= n; i++)); do
  run_block "$scratch/block$i"
  blocks=$((blocks + 1))
done
[ "$blocks" -gt 0 ] || { echo "no \`\`\`console example in $readme"; exit 1; }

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
