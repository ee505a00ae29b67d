#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a scratch prefix and checks what a user gets there: the program runs
# from its installed place, the manual page is where man looks and formats without a warning
# (check_manual_page.sh), and the bash completion is where bash-completion looks for it.
# Usage: check_install.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >"$prefix/install.log"

program=$prefix/bin/trasomap
page=$prefix/share/man/man1/trasomap.1
[ -x "$program" ] || { echo "no program at $program"; exit 1; }
[ -f "$page" ] || { echo "no manual page at $page"; exit 1; }
completion=$prefix/share/bash-completion/completions/trasomap
[ -f "$completion" ] || { echo "no bash completion at $completion"; exit 1; }

"$program" --help | grep -q '^Použití: trasomap ' || { echo "the installed program does not run"; exit 1; }

"$(dirname "$0")/check_manual_page.sh" "$page"
echo "installed: $program, $page, $completion"
