#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks a manual page as man shows it: it formats without a warning and has every section.
# The install check runs it on the page that `cmake --install` places, the package's
# autopkgtest on the installed package's compressed one.
# Usage: check_manual_page.sh PAGE
set -euo pipefail
page=$1
[ -f "$page" ] || { echo "no manual page at $page"; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# groff names every macro or escape it cannot handle; a page that formats silently is whole.
warnings=$(zcat -f "$page" | groff -k -man -Tutf8 -ww -z 2>&1)
[ -z "$warnings" ] || { echo "manual page warnings:"; echo "$warnings"; exit 1; }
# man writes the headings in the locale's charset: without UTF-8 they lose their accents.
text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>"$scratch/man.log")
[ ! -s "$scratch/man.log" ] || { echo "man -l $page says:"; cat "$scratch/man.log"; exit 1; }
for heading in JMÉNO POUŽITÍ VOLBY 'FORMÁTY VSTUPU' 'NÁVRATOVÝ KÓD' 'ŘEŠENÍ PROBLÉMŮ' PŘÍKLAD; do
  grep -q "^$heading" <<<"$text" || { echo "manual page lacks the section $heading"; exit 1; }
done
