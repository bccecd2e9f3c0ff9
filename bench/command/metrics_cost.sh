#!/usr/bin/env bash
# What the metrics cost the command path: bench/command/run.sh with metrics on and off, ROUNDS
# times each, alternating in one run (so that the machine's load hits both alike), and the ratio
# of their commands per second at each concurrency (median of the rounds).
#
#   bash bench/command/metrics_cost.sh [SECONDS=5] [ROUNDS=3]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-5}
rounds=${2:-3}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for round in $(seq 1 "$rounds"); do
  for metrics in on off; do
    METRICS=$metrics bash bench/command/run.sh "$seconds" 100 > "$out/$metrics-$round.txt"
    grep ' concurrent' "$out/$metrics-$round.txt" | sed "s/^/round $round metrics $metrics: /"
  done
done
python3 - "$out" "$rounds" <<'PY'
import re, statistics, sys
out, rounds = sys.argv[1], int(sys.argv[2])
rates = {}
for metrics in ("on", "off"):
    for r in range(1, rounds + 1):
        for line in open(f"{out}/{metrics}-{r}.txt"):
            m = re.match(r"(\d+) concurrent\s+\S+\s+(\S+)", line)
            if m:
                rates.setdefault((metrics, int(m.group(1))), []).append(float(m.group(2)))
print(f"{'callers':>8} {'metrics on/s':>14} {'metrics off/s':>14} {'on/off':>8}")
for c in sorted({c for _, c in rates}):
    on, off = statistics.median(rates[("on", c)]), statistics.median(rates[("off", c)])
    print(f"{c:>8} {on:>14.0f} {off:>14.0f} {on / off:>8.3f}")
PY
