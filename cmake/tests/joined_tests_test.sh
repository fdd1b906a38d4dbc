#!/usr/bin/env bash
# The files of a joined test program (velmora_add_tests JOINED) define no name outside an anonymous
# namespace twice. Within a unit the compiler refuses a second definition; between two units of one
# program the linker keeps one of two inline definitions and drops the other without a word, so a test
# could run its neighbour's helper. An inline function or object of the same name defined in two of a
# program's units with different sizes is such a pair. Template instances are left out: one may be
# compiled with more of its callees at hand in one unit than in another.
#   joined_tests_test.sh <build folder>
set -euo pipefail
build=$(cd "$1" && pwd)
found=0
programs=0
while IFS= read -r -d '' dir; do
  mapfile -t objects < <(find "$dir" -name '*.o' | sort)
  [ ${#objects[@]} -ge 2 ] || continue
  programs=$((programs + 1))
  # "<name> <size>" of each weak definition, once per distinct size.
  clashes=$(for object in "${objects[@]}"; do
              nm -S --defined-only "$object" | awk 'NF == 4 && ($3 == "W" || $3 == "V") { print $4, $2 }'
            done | sort -u | awk '{ sizes[$1]++ } END { for (name in sizes) if (sizes[name] > 1) print name }' |
            c++filt | grep -v -E '<|^(std|__gnu_cxx|testing|fmt|boost|nlohmann|absl|grpc)::' || true)
  if [ -n "$clashes" ]; then
    found=1
    echo "${dir#"$build"/}: defined differently in two of its units:"
    echo "$clashes" | head -20 | sed 's/^/  /'
  fi
done < <(find "$build" -type d -name '*_tests.dir' -path '*/CMakeFiles/*' -print0)
echo "$programs joined test programs checked"
exit $found
