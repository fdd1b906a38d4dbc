#!/usr/bin/env bash
# The data cache misses of the kernel's work per created entity, as callgrind's cache simulation counts
# them: a figure that the load of other programs does not move, where the bench's rates on a shared
# machine vary by 15% or more from run to run. Runs BM_CreateTx of each build given (all at once, one
# process each) with a 32 KiB L1 and, as the last level, a 512 KiB cache (this machine's L2, which the
# index's working set outgrows), counting only inside the kernel's Apply and its watch for the next
# request, where the versions pushed out of the log are freed. Instructions and references are left
# out: the watch's spinning under valgrind's one-thread-at-a-time scheduling inflates them (its looks hit
# the L1, so the misses stay the work's). Takes about five minutes. Main at 321d4cb: 2019 L1 data misses
# (1664 reads) and 308 last-level ones (204 reads) per change.
#   kernel/transactor/bench/cache_sim.sh <build>/bench/transactor_entity_tx_bench [<another build's> ...]
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 <transactor_entity_tx_bench> [...]" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "valgrind is needed (apt-get install valgrind)" >&2; exit 2; }
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

for i in $(seq 1 $#); do
  bench="${!i}"
  valgrind --tool=callgrind --cache-sim=yes --I1=32768,8,64 --D1=32768,8,64 --LL=524288,8,64 \
    --toggle-collect='quill::kernel::Kernel::Apply*' --toggle-collect='*Kernel::WatchForRequest*' \
    --callgrind-out-file="$out/cg.$i" "$bench" --benchmark_filter=BM_CreateTx --benchmark_format=json \
    >"$out/bench.$i.json" 2>"$out/valgrind.$i.log" &
done
wait

python3 - "$out" "$@" <<'EOF'
import json, re, sys
out, benches = sys.argv[1], sys.argv[2:]
for i, bench in enumerate(benches, 1):
    runs = [b for b in json.load(open(f"{out}/bench.{i}.json"))["benchmarks"] if b.get("run_type") == "iteration"]
    seconds = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    changes = sum(b["items_per_second"] * b["real_time"] * seconds[b["time_unit"]] for b in runs)
    events = summary = None
    for line in open(f"{out}/cg.{i}"):
        if line.startswith("events:"):
            events = line.split()[1:]
        elif line.startswith("summary:") or line.startswith("totals:"):
            summary = [int(x) for x in line.split()[1:]]
    e = dict(zip(events, summary))
    per = lambda *names: sum(e.get(n, 0) for n in names) / changes
    print(f"== {bench}: {changes:.0f} changes")
    print(f"L1 data misses {per('D1mr', 'D1mw'):.0f} (reads {per('D1mr'):.0f}), "
          f"last-level data misses {per('DLmr', 'DLmw'):.0f} (reads {per('DLmr'):.0f}) per change")
EOF
