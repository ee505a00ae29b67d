#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Source checks: formatting, and includes and links that follow the module graph below.
# The modules are the directories src/*/, so a new one cannot escape the check: it fails until
# it has its line in the graph. An edge of the graph that nothing uses fails too, so the graph
# says what the code does. The development guide's module table must show the same graph.
set -euo pipefail
cd "$(dirname "$0")/.."

# The module graph, the one place that states it: each module and the modules it uses (by an
# include or a link) besides itself.
declare -A uses=(
  [utf8]=""
  [xml]=""
  [failure]="utf8"
  [csv]="failure"
  [kml]="xml"
  [tabulka]="utf8 failure csv kml"
  [descriptor]=""
  [output]="failure descriptor"
  [kmz]="failure"
  [pipeline]="failure"
  [driver]="utf8 failure csv kml tabulka descriptor output kmz pipeline"
)

# Versions of clang-format format the same code differently; the verdict is version 14's, which
# scripts/deps.sh test installs (Debian 12's clang-format-14). CLANG_FORMAT may name another
# binary of version 14.
clang_format=${CLANG_FORMAT:-clang-format-14}
found=$("$clang_format" --version 2>/dev/null || true)
if ! grep -q 'clang-format version 14\.' <<<"$found"; then
  echo "$0: needs clang-format 14 as '$clang_format' (scripts/deps.sh test installs it);" \
    "found: ${found:-no such program}" >&2
  exit 1
fi

files=$(git ls-files 'src/*.h' 'src/*.cpp' 'tests/*.h' 'tests/*.cpp' 'bench/*.cpp' 'bench/*.h' 'fuzz/*.h' 'fuzz/*.cpp')
# shellcheck disable=SC2086
"$clang_format" --dry-run -Werror $files

status=0
breach() {
  echo "$1" >&2
  status=1
}

for dir in src/*/; do
  module=$(basename "$dir")
  if [ -z "${uses[$module]+set}" ]; then
    breach "src/$module: a module that the graph in $0 does not name"
    continue
  fi
  ok=" $module ${uses[$module]} "
  # The modules that the code of this one uses, to find the edges of the graph that none does.
  used=" "
  while IFS=: read -r file included; do
    target=${included%%/*}
    used+="$target "
    case "$ok" in *" $target "*) ;; *) breach "$file includes $included: $module may not use $target" ;; esac
  done < <(grep -rHoE '#include "[A-Za-z0-9_]+/' "src/$module" | sed -E 's/#include "//')
  # Links: every module's target (trasomap_<module>, or its alias trasomap::<module>) in the
  # module's CMakeLists.txt, comments aside, is one it may use.
  if [ -f "src/$module/CMakeLists.txt" ]; then
    while read -r word; do
      [ -n "${uses[$word]+set}" ] || continue
      used+="$word "
      case "$ok" in *" $word "*) ;; *) breach "src/$module/CMakeLists.txt links $word: $module may not use $word" ;; esac
    done < <(sed 's/#.*//' "src/$module/CMakeLists.txt" | grep -oE 'trasomap(::|_)[A-Za-z0-9]+' |
      sed -E 's/^trasomap(::|_)//' | sort -u)
  fi
  for allowed in ${uses[$module]}; do
    case "$used" in *" $allowed "*) ;; *) breach "$0: $module may use $allowed, but nothing in src/$module includes or links it: drop the edge" ;; esac
  done
done

# The module table of the development guide: a row per module, whose last cell names the
# modules it uses.
table=docs/development.md
declare -A shown=()
while IFS= read -r row; do
  module=$(sed -E 's/^ *\| `src\/([A-Za-z0-9_]+)`.*/\1/' <<<"$row")
  shown[$module]=$(sed -E 's/.*\|([^|]*)\| *$/\1/' <<<"$row" | { grep -oE '`[A-Za-z0-9_]+`' || true; } |
    tr -d '`' | sort | xargs)
done < <(grep -E '^ *\| `src/[A-Za-z0-9_]+`' "$table")
for module in "${!uses[@]}"; do
  want=$(tr ' ' '\n' <<<"${uses[$module]}" | sort | xargs)
  if [ -z "${shown[$module]+set}" ]; then
    breach "$table: the module table lacks src/$module, which uses: ${want:-nothing}"
  elif [ "${shown[$module]}" != "$want" ]; then
    breach "$table: src/$module uses ${want:-nothing} by the graph in $0, the table says ${shown[$module]:-nothing}"
  fi
done
for module in "${!shown[@]}"; do
  [ -n "${uses[$module]+set}" ] || breach "$table: the module table names src/$module, which the graph in $0 does not"
done
exit $status
