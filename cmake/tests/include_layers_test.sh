#!/usr/bin/env bash
# Includes run one way: a top-level folder includes only itself and the folders below it, and inside
# kernel/ the collections and utilities include neither the entity database nor the entity kernel,
# and the database does not include the entity kernel.
#   include_layers_test.sh <source folder>
set -euo pipefail
cd "$1"
# Each line: a folder, then the include prefixes it may not use.
rules=(
  "kernel applib/ daemon/ ombrix/ brume/ pictor/ tools/"
  "kernel/base kernel/tendrildb/ kernel/transactor/ kernel/durable/ kernel/rete/ kernel/rebase/"
  "kernel/fastutil kernel/tendrildb/ kernel/transactor/ kernel/durable/ kernel/rete/ kernel/rebase/"
  "kernel/persistent kernel/tendrildb/ kernel/transactor/ kernel/durable/ kernel/rete/ kernel/rebase/"
  "kernel/radixTrie kernel/tendrildb/ kernel/transactor/ kernel/durable/ kernel/rete/ kernel/rebase/"
  "kernel/openmap kernel/tendrildb/ kernel/transactor/ kernel/durable/ kernel/rete/ kernel/rebase/"
  "kernel/util kernel/tendrildb/ kernel/transactor/ kernel/durable/ kernel/rete/ kernel/rebase/"
  "kernel/runtime kernel/tendrildb/ kernel/transactor/ kernel/durable/ kernel/rete/ kernel/rebase/"
  "kernel/multiplatform kernel/tendrildb/ kernel/transactor/ kernel/durable/ kernel/rete/ kernel/rebase/"
  "kernel/tracing kernel/tendrildb/ kernel/transactor/ kernel/durable/ kernel/rete/ kernel/rebase/"
  "kernel/tendrildb kernel/transactor/ kernel/durable/ kernel/rete/ kernel/rebase/"
  "applib daemon/ ombrix/ brume/ pictor/ tools/"
  "brume daemon/ ombrix/ applib/ pictor/ tools/"
  "ombrix daemon/ brume/ applib/ pictor/ tools/"
  "pictor kernel/ applib/ daemon/ ombrix/ brume/ tools/"
  "tools kernel/ applib/ daemon/ ombrix/ brume/ pictor/"
)
status=0
for rule in "${rules[@]}"; do
  read -r folder forbidden <<<"$rule"
  for prefix in $forbidden; do
    if hits=$(grep -rnE "^\s*#\s*include\s*[<\"]${prefix}" "$folder" --include='*.h' --include='*.hpp' \
                --include='*.cpp' --include='*.cc' --include='*.inc'); then
      echo "$folder must not include $prefix:"
      echo "$hits"
      status=1
    fi
  done
done
exit $status
