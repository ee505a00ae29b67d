#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Completes trasomap's command lines with the bash completion, through bash-completion's own
# functions, in a scratch directory of tables, documents and other files, and compares what
# each offers with what it should.
# Usage: check_completion.sh COMPLETION_FILE
set -euo pipefail
completion=$(realpath "$1")
library=/usr/share/bash-completion/bash_completion
[ -f "$library" ] || { echo "bash-completion is not installed (scripts/deps.sh test)"; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# bash-completion would also load the user's and /etc's completions: empty places here instead.
mkdir "$scratch/compat" "$scratch/work" "$scratch/work/data"
cd "$scratch/work"
touch spoje.csv 'my links.csv' EXPORT.CSV notes.txt spoje.kml spoje.kmz old.KMZ data/inner.csv

# offered LINE: what completing the last word of LINE (words split on spaces) offers, one a line,
# sorted. A LINE ending in a space completes an empty word.
offered() {
  BASH_COMPLETION_COMPAT_DIR="$scratch/compat" BASH_COMPLETION_USER_FILE="$scratch/none" \
    HOME="$scratch" bash --norc --noprofile -c '
      source "$1" && source "$2"
      read -r -a COMP_WORDS <<<"$3"
      [[ $3 == *" " ]] && COMP_WORDS+=("")
      COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
      COMP_LINE=$3
      COMP_POINT=${#COMP_LINE}
      _trasomap trasomap "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
      printf "%s\n" "${COMPREPLY[@]}"' completion "$library" "$completion" "$1" 2>&1 |
    sed '/^$/d' | LC_ALL=C sort
}

status=0
expect() {
  local line=$1 want=$2 got
  got=$(offered "$line")
  if [ "$got" != "$want" ]; then
    echo "completing '$line' offers:"
    printf '%s\n' "$got" | sed 's/^/  | /'
    echo "instead of:"
    printf '%s\n' "$want" | sed 's/^/  | /'
    status=1
  fi
}

expect 'trasomap ' $'EXPORT.CSV\ndata\nmy links.csv\nspoje.csv'
expect 'trasomap s' 'spoje.csv'
expect 'trasomap data/' 'data/inner.csv'
expect 'trasomap -o ' $'data\nold.KMZ\nspoje.kml\nspoje.kmz'
expect 'trasomap -o spoje.km' $'spoje.kml\nspoje.kmz'
expect 'trasomap -o out.kml ' $'EXPORT.CSV\ndata\nmy links.csv\nspoje.csv'
expect 'trasomap -' $'--color\n--help\n-o'
expect 'trasomap --c' '--color'
expect 'trasomap --color ' ''
expect 'trasomap --color 3 -o out.kmz s' 'spoje.csv'
# Absolute input names are refused as invalid options, and "~" makes a name absolute: none is
# offered. An output name may be absolute.
expect "trasomap $scratch/work/" ''
expect "trasomap -o out.kml $scratch/work/s" ''
expect 'trasomap /' ''
expect 'trasomap ~/' ''
expect 'trasomap ./s' './spoje.csv'
expect 'trasomap ../work/s' '../work/spoje.csv'
expect "trasomap -o $scratch/work/spoje.km" "$scratch/work/spoje.kml"$'\n'"$scratch/work/spoje.kmz"
exit $status
