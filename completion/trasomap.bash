# SPDX-License-Identifier: MIT
# bash completion for trasomap(1), loaded by bash-completion when "trasomap" is first completed:
# the options; after -o, output names (.kml, .kmz); otherwise the input table (.csv), by a
# relative name only: the program takes an input name that starts with "/" for an invalid
# option, and so a name after "~", which the shell makes absolute. Directories are offered
# with the names, to walk into.

_trasomap() {
  local cur prev words cword
  _init_completion || return

  case $prev in
    -o)
      _filedir '@(kml|kmz)'
      return
      ;;
    --color)
      # A number, nothing to offer.
      return
      ;;
  esac

  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W '-o --color --help' -- "$cur")
    return
  fi
  [[ $cur == [/~]* ]] && return
  _filedir csv
} &&
  complete -F _trasomap trasomap
