#!/usr/bin/env bash
# Command benchmark: the full command path through HTTP (token check, the platform's command
# lookup and operation log on platform-sim, instruct + relation + status line on SQLite, flow
# notifications, the round trip to a driver-sim that echoes) against the pass-through ceiling
# measured in the same run: the debug route to the same driver-sim (one instance lookup, no
# records, no platform calls). Commands per second at 1, 16 and 256 concurrent callers, and
# p50/p99 at a paced 1,000 per second. Then a batch run "async" over BATCH devices: total time and
# the service's peak memory.
#
#   bash bench/command/run.sh [SECONDS=5] [BATCH=10000]
#
# SYNC=NORMAL runs the service with SQLite's synchronous NORMAL instead of the default FULL;
# METRICS=off runs it with App.Metrics.Enable false (bench/command/metrics_cost.sh compares both).
#
# Needs the release binaries (BUILD_DIR, default build-release: driver, platform-sim, driver-sim,
# command_load) and the test servers (Redis, etcd), which it starts.
set -euo pipefail
[ -n "${BENCH_TRACE:-}" ] && set -x
cd "$(dirname "$0")/../.."
. bench/lib.sh
seconds=${1:-5}
batch_devices=${2:-10000}
sync=${SYNC:-FULL}
metrics=${METRICS:-on}

ZOLVEX_SERVERS=redis,etcd bench_init
# The default fixture, plus a table "bulk" of BATCH devices in the same group for the batch run.
python3 - "$work/fixture.json" "$batch_devices" <<'PY'
import json, sys
path, count = sys.argv[1], int(sys.argv[2])
base = json.load(open("configs/platform-fixture.json"))
project = base["projects"]["default"]
first = project["tables"][0]
bulk = {"id": "64a0000000000000000000b9", "title": "bulk",
        "device": {**first["device"], "commands": [
            {"name": "ping", "tableId": "64a0000000000000000000b9", "params": {"n": 0}}]},
        "devices": [{"id": f"bulk-{i}", "name": f"bulk {i}", "disable": False, "off": False,
                     "device": {"settings": {"slave": i}}} for i in range(count)]}
project["tables"].append(bulk)
json.dump(base, open(path, "w"))
PY
group=64a0000000000000000000c1
table=64a0000000000000000000a1
device=64a0000000000000000000d1

bench_platform_sim "$work/fixture.json"
bench_config "{DBType: sqlite3, Sqlite3: {Path: \"$work/driver.db\", Synchronous: $sync}}" "" \
  "ProjectId: default"
if [ "$metrics" = off ]; then sed -i 's/^  Server:$/  Metrics: {Enable: false}\n  Server:/' "$work/config.yaml"; fi
bench_service
echo "SQLite synchronous $sync, metrics $metrics"
curl -sf -o /dev/null -X POST "http://127.0.0.1:$http/driver/driverInstance" \
  -H 'Content-Type: application/json' -H "$auth" \
  -d "{\"id\": \"bench-1\", \"name\": \"bench\", \"groupId\": \"$group\", \"driverType\": \"modbus\",
       \"runMode\": \"one\", \"distributed\": \"average\"}"
"$build_dir/bin/driver-sim" --target "127.0.0.1:$grpc" --driver-id modbus --service-id bench-1 \
  --streams start,run,batchRun,debug --quiet > /dev/null &
pids+=($!)

command="{\"table\": \"$table\", \"tableData\": \"$device\", \"name\": \"setPower\",
          \"params\": {\"power\": 50}}"
for _ in $(seq 1 100); do  # until the device is mapped (the instance got its configuration)
  code=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H "$auth" \
    -H 'Content-Type: application/json' -d "$command" "http://127.0.0.1:$http/driver/driver/command")
  [ "$code" = 200 ] && break
  sleep 0.2
done
[ "$code" = 200 ] || { echo "the command never succeeded (HTTP $code)"; tail -20 "$work/driver.log"; exit 1; }

load() {  # target body concurrency [rate]
  "$build_dir/bench/command_load" --port "$http" --target "$1" --body "$2" --header "$auth" \
    --concurrency "$3" --seconds "$seconds" ${4:+--rate "$4"}
}
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }
ceiling_target="/driver/driver/$group/debug"
full_target="/driver/driver/command"
load "$ceiling_target" '{"ping": 1}' 16 > /dev/null  # warm-up
load "$full_target" "$command" 16 > /dev/null
# The service's CPU time (user + system, clock ticks) so far: its cost per command holds up on a
# machine whose other load makes the rates noisy.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$driver_pid/stat"; }
printf '%-28s %12s %12s %8s %14s\n' "callers" "ceiling/s" "command/s" "ratio" "CPU us/command"
for c in 1 16 256; do
  ceil=$(load "$ceiling_target" '{"ping": 1}' "$c" | field per_second)
  before_cpu=$(cpu_ticks)
  line=$(load "$full_target" "$command" "$c")
  after_cpu=$(cpu_ticks)
  full=$(echo "$line" | field per_second)
  requests=$(echo "$line" | sed -n 's/^requests=\([0-9]*\).*/\1/p')
  awk -v c="$c" -v a="$ceil" -v b="$full" -v t="$((after_cpu - before_cpu))" -v n="$requests" \
    -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%-28s %12.0f %12.0f %8.2f %14.0f\n", c " concurrent", a, b, b / a, t / hz * 1e6 / n }'
done
for name in ceiling command; do
  if [ $name = ceiling ]; then line=$(load "$ceiling_target" '{"ping": 1}' 64 1000);
  else line=$(load "$full_target" "$command" 64 1000); fi
  echo "$name paced at 1000/s: $line"
done

# Batch run "async" over the bulk table (every device of it): until every device has an outcome.
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$driver_pid/status"; }
# The bulk table's devices are mapped by a reload of the group.
curl -sf -o /dev/null -X POST -H "$auth" "http://127.0.0.1:$http/driver/driver/$group/change/config"
before=$(rss_kb)
started=$(date +%s.%N)
batch=$(curl -sf -X POST -H "$auth" -H 'Content-Type: application/json' \
  "http://127.0.0.1:$http/driver/driver/batchRun" \
  -d '{"tableId": "64a0000000000000000000b9", "type": "async", "command": {"name": "ping", "params": {"n": 1}}}' |
  sed 's/.*"result":"\([^"]*\)".*/\1/; s/^"\(.*\)"$/\1/')
peak=$before
done_count=0
for _ in $(seq 1 1200); do  # ten minutes at most
  now=$(rss_kb); [ "$now" -gt "$peak" ] && peak=$now
  done_count=$(curl -s -H "$auth" "http://127.0.0.1:$http/driver/driver/batchRunLog/$batch" |
    python3 -c 'import json,sys; d=json.load(sys.stdin); d=d.get("result", d); print(len(d))')
  [ "$done_count" -ge "$batch_devices" ] && break
  sleep 0.5
done
ended=$(date +%s.%N)
awk -v n="$done_count" -v s="$started" -v e="$ended" -v b="$before" -v p="$peak" 'BEGIN {
  printf "batch async: %d devices in %.1fs (%.0f devices/s); RSS %.0f MiB before, peak %.0f MiB\n",
    n, e - s, n / (e - s), b / 1024, p / 1024 }'
