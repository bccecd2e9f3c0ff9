#!/usr/bin/env bash
# Reconnect storm: N driver processes (start streams only) in G groups of T tables each; the
# service is restarted and all N connect at once. Reports how long until every process holds its
# configuration, how many start requests that took (N is the least), and whether each group's
# final distribution is whole: every table of the group in exactly one process's last
# configuration, and every process's last configuration from the group's last reload.
#
#   bash bench/reload/storm.sh [N=1000] [G=10] [T=100] [D=10]
#
# Needs the release binaries (BUILD_DIR, default build-release: driver, platform-sim, driver-sim)
# and the test servers (Redis, etcd), which it starts.
set -euo pipefail
[ -n "${BENCH_TRACE:-}" ] && set -x
cd "$(dirname "$0")/../.."
. bench/lib.sh
n=${1:-1000}
groups=${2:-10}
tables=${3:-100}
devices=${4:-10}
[ $((n % groups)) -eq 0 ] || { echo "N must be a multiple of G" >&2; exit 2; }

ZOLVEX_SERVERS=redis,etcd bench_init
specs=()
for g in $(seq 0 $((groups - 1))); do specs+=("storm$g=${tables}x$devices"); done
python3 bench/reload/fixture.py "$work/fixture.json" "${specs[@]}"
bench_platform_sim "$work/fixture.json"
bench_config
bench_service

# The instances (kept in the service's SQLite file across the restart).
python3 - "$http" "$auth" "$n" "$groups" <<'PY'
import http.client, json, sys
port, auth, n, groups = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
conn = http.client.HTTPConnection("127.0.0.1", int(port), timeout=30)
name, value = auth.split(": ", 1)
per = n // groups
for g in range(groups):
    for i in range(1, per + 1):
        body = {"id": f"storm{g}-{i}", "name": f"storm{g}-{i}", "groupId": f"storm{g}",
                "driverType": "modbus", "runMode": "cluster" if i == 1 else "node",
                "distributed": "average"}
        conn.request("POST", "/driver/driverInstance", json.dumps(body),
                     {name: value, "Content-Type": "application/json"})
        answer = conn.getresponse()
        text = answer.read()
        if answer.status != 200:
            sys.exit(f"creating storm{g}-{i}: HTTP {answer.status} {text[:200]!r}")
PY

bench_stop_service
bench_service
python3 bench/reload/storm.py --build-dir "$build_dir" --target "127.0.0.1:$grpc" --n "$n" \
  --groups "$groups" --tables "$tables" --service-pid "$driver_pid" --sim-pid "$sim_pid"
echo "service log: $(grep -c 'reload数据错误' "$work/driver.log" || true) failed reloads from start streams"
