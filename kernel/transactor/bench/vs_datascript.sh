#!/usr/bin/env bash
# Runs the kernel's create_tx/update_tx bench and the DataScript peer alternately, ROUNDS times, and
# prints each round's figures, the ratios ours/peer, and their min/median/max with the load average.
#   BENCH=<build>/bench/transactor_entity_tx_bench ROUNDS=3 REPS=3 kernel/transactor/bench/vs_datascript.sh
set -euo pipefail
bench="${BENCH:?set BENCH to the transactor_entity_tx_bench program}"
peer="${PEER:-/work/shared/bench/datascript/run.sh}"
rounds="${ROUNDS:-3}"
reps="${REPS:-3}"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

for r in $(seq 1 "$rounds"); do
  "$bench" --benchmark_repetitions="$reps" --benchmark_format=json >"$out/ours.$r.json" 2>/dev/null
  REPS="$reps" "$peer" >"$out/peer.$r.txt" 2>/dev/null
  echo "# round $r done, load: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
done

python3 - "$out" "$rounds" <<'EOF'
import json, statistics, sys
out, rounds = sys.argv[1], int(sys.argv[2])
def ours(r):
    runs = json.load(open(f"{out}/ours.{r}.json"))["benchmarks"]
    by = {}
    for b in runs:
        if b.get("run_type") == "iteration":
            by.setdefault(b["run_name"].split("/")[0], []).append(b["items_per_second"])
    return {"create_tx": by["BM_CreateTx"], "update_tx": by["BM_UpdateTx"]}
def peer(r):
    figs = {}
    for line in open(f"{out}/peer.{r}.txt"):
        name, _, rest = line.partition(":")
        if name.startswith("datascript_"):
            figs[name[len("datascript_"):]] = float(rest.split()[0])
    return figs
ratios = {"create_tx": [], "update_tx": []}
for r in range(1, rounds + 1):
    o, p = ours(r), peer(r)
    for w in ratios:
        mine = statistics.median(o[w])
        ratios[w].append(mine / p[w])
        spread = "/".join(f"{v:.0f}" for v in (min(o[w]), mine, max(o[w])))
        print(f"round {r} {w}: ours {mine:.0f} tx/s (min/median/max {spread}), datascript {p[w]:.0f} tx/s, ratio {mine / p[w]:.2f}x")
for w, xs in ratios.items():
    print(f"{w} ratio min/median/max: {min(xs):.2f}x / {statistics.median(xs):.2f}x / {max(xs):.2f}x")
EOF
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
