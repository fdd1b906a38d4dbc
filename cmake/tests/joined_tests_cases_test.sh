#!/usr/bin/env bash
# joined_tests_test.sh against programs made for it: two units of one program, each case a pair of
# definitions, and whether the check is to fail on it (naming the clash) or pass.
#   joined_tests_cases_test.sh <C++ compiler>
set -euo pipefail
cxx=$1
check=$(dirname "$0")/joined_tests_test.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A header both units of the last case include.
cat >"$work/shared.h" <<'HEADER'
namespace app {
template <class T> T m(T x) { T s = 0; for (T i = 0; i < x; ++i) s += i * x + (i % 3 == 0 ? 1 : 2); return s; }
}
HEADER

# name | first unit's definition | second unit's | the call each unit makes | the second unit's options |
# expected ("clash: <name>" or "pass")
cases=(
  "two bodies|namespace app { struct Dir { int f(int x); }; inline int Dir::f(int x) { return x + 1; } }|namespace app { struct Dir { int f(int x); }; inline int Dir::f(int x) { int s = 0; for (int i = 0; i < x; ++i) s += i * x; return s; } }|app::Dir{}.f(x)|-Og|clash: app::Dir::f(int)"
  "two template bodies|template <class T> T k(T x) { return x + 1; }|template <class T> T k(T x) { T s = 0; for (T i = 0; i < x; ++i) s += i; return s; }|k<int>(x)|-Og|clash: int k<int>(int)"
  "one body twice|namespace app { inline int g(int x) { return x * 3; } }|namespace app { inline int g(int x) { return x * 3; } }|app::g(x)|-Og|pass"
  "file-local names|namespace { inline int h(int x) { return x + 1; } }|namespace { inline int h(int x) { return x * x * x + 2; } }|h(x)|-Og|pass"
  "one header compiled two ways|#include \"shared.h\"|#include \"shared.h\"|app::m<int>(x)|-O2|pass"
)
status=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name first second call options expected <<<"$entry"
  dir=$work/case/CMakeFiles/case_tests.dir
  rm -rf "$work/case"
  mkdir -p "$dir"
  # Each unit calls what it defines, not inlined, so that the definition is emitted.
  printf '%s\nint use_a(int x) { return %s; }\n' "$first" "$call" >"$work/a.cpp"
  printf '%s\nint use_b(int x) { return %s; }\n' "$second" "$call" >"$work/b.cpp"
  "$cxx" -std=c++20 -Og -g1 -fno-inline -c "$work/a.cpp" -o "$dir/a.o"
  "$cxx" -std=c++20 "$options" -g1 -fno-inline -c "$work/b.cpp" -o "$dir/b.o"
  if output=$("$check" "$work/case" 2>&1); then got=pass; else got="clash: $(sed -n 2p <<<"$output" | sed 's/^ *//')"; fi
  if [ "$got" != "$expected" ]; then
    echo "$name: expected \"$expected\", got \"$got\""
    echo "$output" | sed 's/^/  /'
    status=1
  fi
done
[ $status -ne 0 ] || echo "${#cases[@]} cases as expected"
exit $status
