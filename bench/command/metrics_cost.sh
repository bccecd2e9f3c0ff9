#!/usr/bin/env bash
# What the metrics cost the command path: bench/command/run.sh with metrics on and off, ROUNDS
# times each, alternating in one run (so that the machine's load hits both alike), and the ratio
# of their commands per second at each concurrency (median of the rounds), with the service's CPU
# time per command (the steadier figure when other work shares the machine).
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
rates, cpu = {}, {}
for metrics in ("on", "off"):
    for r in range(1, rounds + 1):
        for line in open(f"{out}/{metrics}-{r}.txt"):
            m = re.match(r"(\d+) concurrent\s+\S+\s+(\S+)\s+\S+\s+(\S+)", line)
            if m:
                rates.setdefault((metrics, int(m.group(1))), []).append(float(m.group(2)))
                cpu.setdefault((metrics, int(m.group(1))), []).append(float(m.group(3)))
print(f"{'callers':>8} {'on/s':>8} {'off/s':>8} {'on/off':>7} {'on CPU us':>10} {'off CPU us':>11} {'off/on CPU':>11}")
for c in sorted({c for _, c in rates}):
    on, off = statistics.median(rates[("on", c)]), statistics.median(rates[("off", c)])
    con, coff = statistics.median(cpu[("on", c)]), statistics.median(cpu[("off", c)])
    print(f"{c:>8} {on:>8.0f} {off:>8.0f} {on / off:>7.3f} {con:>10.0f} {coff:>11.0f} {coff / con:>11.3f}")
PY
