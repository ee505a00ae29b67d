#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Source checks: formatting, and includes that follow the module graph.
# The module graph is stated in one place, the build: a module is a directory src/*/ whose
# CMakeLists.txt makes the library trasomap_<module>, and it uses the modules whose libraries
# (trasomap_<module> or trasomap::<module>) that file names outside comments, its links. So a
# new directory cannot escape the check, and an edge is added where the build needs it anyway.
# The check holds the rest to the build: a module includes headers only of itself and of the
# modules it links (not of one that comes through another's link), includes something of each
# (a link that nothing uses fails, so the graph says what the code does), and no module uses
# itself through others (the modules stay layers). The development guide's module table must
# show the same graph.
set -euo pipefail
cd "$(dirname "$0")/.."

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

# The graph from the build: each module and the modules it links besides itself.
declare -A uses=()
for dir in src/*/; do
  module=$(basename "$dir")
  build=src/$module/CMakeLists.txt
  if ! sed 's/#.*//' "$build" 2>/dev/null | grep -qE "add_library\(trasomap_${module}[ )]"; then
    breach "src/$module: a module whose $build does not make the library trasomap_$module"
    continue
  fi
  grep -qE "^add_subdirectory\(src/$module\)" CMakeLists.txt ||
    breach "CMakeLists.txt: src/$module is not among the modules built (add_subdirectory)"
  linked=""
  while read -r word; do
    if [ "$word" != "$module" ] && [ -d "src/$word" ]; then linked+="$word "; fi
  done < <(sed 's/#.*//' "$build" | grep -oE 'trasomap(::|_)[A-Za-z0-9]+' |
    sed -E 's/^trasomap(::|_)//' | sort -u)
  uses[$module]=$(xargs <<<"$linked")
done

for module in "${!uses[@]}"; do
  ok=" $module ${uses[$module]} "
  # The modules that the code of this one includes, to find the links that none of it uses.
  included=" "
  while IFS=: read -r file header; do
    target=${header%%/*}
    included+="$target "
    case "$ok" in *" $target "*) ;; *) breach "$file includes $header: src/$module/CMakeLists.txt does not link $target" ;; esac
  done < <(grep -rHoE '#include "[A-Za-z0-9_]+/' "src/$module" | sed -E 's/#include "//')
  for linked in ${uses[$module]}; do
    case "$included" in *" $linked "*) ;; *) breach "src/$module/CMakeLists.txt links $linked, but nothing in src/$module includes it: drop the link" ;; esac
  done
done

# No cycle: the modules that use only modules already placed are placed, round by round; those
# left unplaced use themselves through others.
declare -A placed=()
progress=1
while [ "$progress" = 1 ]; do
  progress=0
  for module in "${!uses[@]}"; do
    [ -z "${placed[$module]+set}" ] || continue
    ready=1
    for used in ${uses[$module]}; do
      [ -n "${placed[$used]+set}" ] || ready=0
    done
    if [ "$ready" = 1 ]; then
      placed[$module]=1
      progress=1
    fi
  done
done
for module in "${!uses[@]}"; do
  [ -n "${placed[$module]+set}" ] ||
    breach "src/$module: uses ${uses[$module]}, which lead back to it or to a cycle: the modules must stay layers"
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
    breach "$table: src/$module uses ${want:-nothing} by its CMakeLists.txt, the table says ${shown[$module]:-nothing}"
  fi
done
for module in "${!shown[@]}"; do
  [ -n "${uses[$module]+set}" ] || breach "$table: the module table names src/$module, which is no module of the build"
done
exit $status
