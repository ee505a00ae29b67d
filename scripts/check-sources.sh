#!/usr/bin/env bash
# Source checks: formatting, and includes that follow the module graph
# (memory <- csv, kml, trasomap; failure <- csv <- trasomap; xml <- kml <- trasomap).
set -euo pipefail
cd "$(dirname "$0")/.."

files=$(git ls-files 'src/*.h' 'src/*.cpp' 'tests/*.h' 'tests/*.cpp' 'bench/*.cpp' 'bench/*.h' 'fuzz/*.h' 'fuzz/*.cpp')
# shellcheck disable=SC2086
clang-format --dry-run -Werror $files

allowed() {
  case "$1" in
    memory) echo "memory" ;;
    failure) echo "failure" ;;
    csv) echo "csv failure memory" ;;
    xml) echo "xml" ;;
    kml) echo "kml xml memory" ;;
    trasomap) echo "trasomap failure csv xml kml memory" ;;
  esac
}
status=0
for module in memory failure csv xml kml trasomap; do
  ok=$(allowed "$module")
  while IFS=: read -r file included; do
    target=${included%%/*}
    case " $ok " in *" $target "*) ;; *)
      echo "$file includes $included: $module may not depend on $target" >&2
      status=1 ;;
    esac
  done < <(grep -rHoE '#include "[a-z_]+/' "src/$module" | sed -E 's/#include "//')
done
exit $status
