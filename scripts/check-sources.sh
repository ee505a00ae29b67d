#!/usr/bin/env bash
# Source checks: formatting, and includes and links that follow the module graph below.
# The modules are the directories src/*/, so a new one cannot escape the check: it fails until
# it has its line in the graph.
set -euo pipefail
cd "$(dirname "$0")/.."

# The module graph, the one place that states it: each module and the modules it may use
# (include and link) besides itself. The driver may name xml types that kml's interface gives.
declare -A uses=(
  [utf8]=""
  [xml]=""
  [failure]="utf8"
  [csv]="failure"
  [kml]="xml"
  [kmz]="failure"
  [trasomap]="utf8 failure csv xml kml"
)

files=$(git ls-files 'src/*.h' 'src/*.cpp' 'tests/*.h' 'tests/*.cpp' 'bench/*.cpp' 'bench/*.h' 'fuzz/*.h' 'fuzz/*.cpp')
# shellcheck disable=SC2086
clang-format --dry-run -Werror $files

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
  while IFS=: read -r file included; do
    target=${included%%/*}
    case "$ok" in *" $target "*) ;; *) breach "$file includes $included: $module may not use $target" ;; esac
  done < <(grep -rHoE '#include "[A-Za-z0-9_]+/' "src/$module" | sed -E 's/#include "//')
  # Links: every module name in the module's CMakeLists.txt (comments aside) is one it may use.
  if [ -f "src/$module/CMakeLists.txt" ]; then
    while read -r word; do
      [ -n "${uses[$word]+set}" ] || continue
      case "$ok" in *" $word "*) ;; *) breach "src/$module/CMakeLists.txt links $word: $module may not use $word" ;; esac
    done < <(sed 's/#.*//' "src/$module/CMakeLists.txt" | grep -oE '[A-Za-z0-9_]+' | sort -u)
  fi
done
exit $status
