#!/usr/bin/env bash
# The files of a joined test program (velmora_add_tests JOINED) define no name outside an anonymous
# namespace twice. Within a unit the compiler refuses a second definition; between two units of one
# program the linker keeps one of two inline definitions and drops the other without a word, so a test
# could run its neighbour's helper. An inline function or object of one name that two of a program's
# units compiled to different sizes is looked at: it is such a pair when the line tables (nm -l) place
# the two definitions apart. One defined in a header is at one place in every unit, however each unit
# compiled it.
#   joined_tests_test.sh <build folder>
set -euo pipefail
build=$(cd "$1" && pwd)
found=0
programs=0
while IFS= read -r -d '' dir; do
  mapfile -t objects < <(find "$dir" -name '*.o' | sort)
  [ ${#objects[@]} -ge 2 ] || continue
  programs=$((programs + 1))
  # The weak definitions of one name at more than one size ("<name> <size>" once per size).
  sized=$(for object in "${objects[@]}"; do
            nm -S --defined-only "$object" | awk 'NF == 4 && ($3 == "W" || $3 == "V") { print $4, $2 }'
          done | sort -u | awk '{ sizes[$1]++ } END { for (name in sizes) if (sizes[name] > 1) print name }')
  [ -n "$sized" ] || continue
  # Their places, where the line tables give one ("<name> <file:line>" once per place).
  clashes=$(for object in "${objects[@]}"; do
              nm -l --defined-only "$object" | awk -F'\t' 'NF == 2 { split($1, f, " "); print f[3], $2 }'
            done | sort -u | awk 'NR == FNR { wanted[$1] = 1; next } $1 in wanted { places[$1]++ }
                                  END { for (name in places) if (places[name] > 1) print name }' <(echo "$sized") - |
            c++filt)
  if [ -n "$clashes" ]; then
    found=1
    echo "${dir#"$build"/}: defined at two places by two of its units:"
    echo "$clashes" | head -20 | sed 's/^/  /'
  fi
done < <(find "$build" -type d -name '*_tests.dir' -path '*/CMakeFiles/*' -print0)
echo "$programs joined test programs checked"
exit $found
