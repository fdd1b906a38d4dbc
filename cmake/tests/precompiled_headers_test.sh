#!/usr/bin/env bash
# Every unit that takes a precompiled header (cmake/Precompiled.cmake) can use it. GCC drops a
# header compiled with other code-generation options or other definitions of the macros it reads
# without failing, and parses the header's text instead, which makes the unit slower than with no
# precompiled header at all. Each distinct command of the compile database that includes one (its
# object, source and include folders aside) checks an empty source with -Werror=invalid-pch.
#   precompiled_headers_test.sh <build folder>
# A header not built yet is passed over (and counted); one built is required of every unit taking it.
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
: >"$work/empty.cpp"

# One shell-quoted "<folder> <header> <command>" a line, the command without -o, -c and -I.
jq -r --arg empty "$work/empty.cpp" '
    .[] | select(.command | test(" -include [^ ]*/cmake_pch\\.hxx"))
    | (.command | capture(" -include (?<h>[^ ]*/cmake_pch\\.hxx)").h) as $header
    | (.command | gsub(" -o [^ ]+"; "") | gsub(" -c [^ ]+"; "") | gsub(" -I[^ ]+"; "")
                | gsub(" -isystem [^ ]+"; "")) as $command
    | [.directory, $header, $command + " -Werror=invalid-pch -fsyntax-only " + $empty] | @sh' \
  "$build/compile_commands.json" | sort -u >"$work/commands"
total=$(wc -l <"$work/commands")
if [ "$total" -eq 0 ]; then
  echo "no unit takes a precompiled header"
  exit 0
fi

export work
xargs -P 4 -d '\n' -n 1 bash -c '
  eval "set -- $1"
  if [ ! -f "$2.gch" ]; then echo "$2" >>"$work/unbuilt"; exit 0; fi
  if ! (cd "$1" && eval "$3") >"$work/out.$$" 2>&1; then
    { echo "FAIL: $3"; head -c 600 "$work/out.$$"; echo; } >>"$work/failures"
  fi
  rm -f "$work/out.$$"
' _ <"$work/commands"

unbuilt=0
[ ! -s "$work/unbuilt" ] || unbuilt=$(wc -l <"$work/unbuilt")
echo "$total distinct commands take a precompiled header; $unbuilt of them wait for one not built yet"
if [ -s "$work/failures" ]; then
  cat "$work/failures"
  exit 1
fi
