#!/usr/bin/env bash
# Runs the kernel's create_tx/update_tx bench and the DataScript peer alternately, ROUNDS times, each
# side REPS times a round (a round's figure is the median of its repetitions), and prints each round's
# figures, the ratios ours/peer, and their min/median/max with the load average.
# BENCH may name several builds of the bench (before and after a change): each runs once per round.
#   BENCH=<build>/bench/transactor_entity_tx_bench ROUNDS=3 REPS=3 kernel/transactor/bench/vs_datascript.sh
set -euo pipefail
read -r -a benches <<<"${BENCH:?set BENCH to the transactor_entity_tx_bench program(s)}"
peer="${PEER:-/work/shared/bench/datascript/run.sh}"
rounds="${ROUNDS:-3}"
reps="${REPS:-3}"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

for r in $(seq 1 "$rounds"); do
  for i in "${!benches[@]}"; do
    "${benches[$i]}" --benchmark_repetitions="$reps" --benchmark_format=json >"$out/ours.$i.$r.json" 2>/dev/null
  done
  REPS="$reps" "$peer" >"$out/peer.$r.txt" 2>/dev/null
  echo "# round $r done, load: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
done

python3 - "$out" "$rounds" "${benches[@]}" <<'EOF'
import json, statistics, sys
out, rounds, benches = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
def ours(i, r):
    by = {}
    for b in json.load(open(f"{out}/ours.{i}.{r}.json"))["benchmarks"]:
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
for i, bench in enumerate(benches):
    ratios = {"create_tx": [], "update_tx": []}
    print(f"== {bench}")
    for r in range(1, rounds + 1):
        o, p = ours(i, r), peer(r)
        for w in ratios:
            mine = statistics.median(o[w])
            ratios[w].append(mine / p[w])
            spread = "/".join(f"{v:.0f}" for v in (min(o[w]), mine, max(o[w])))
            print(f"round {r} {w}: ours {mine:.0f} tx/s (min/median/max {spread}), datascript {p[w]:.0f} tx/s, "
                  f"ratio {mine / p[w]:.2f}x")
    for w, xs in ratios.items():
        print(f"{w} ratio min/median/max: {min(xs):.2f}x / {statistics.median(xs):.2f}x / {max(xs):.2f}x")
EOF
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
