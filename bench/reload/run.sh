#!/usr/bin/env bash
# Reload benchmark: one group of N connected driver-sim processes (start streams only) and T tables
# of D devices each; times the reload route (POST /driver/driver/<group>/change/config), which
# answers once every start request of the reload has been answered. Baseline in the same run: the
# same route for a group of one process and one table.
#
#   bash bench/reload/run.sh [N=50] [T=200] [D=20] [ROUNDS=20]
#
# Needs the built binaries (BUILD_DIR, default build-release: driver, platform-sim, driver-sim) and
# the test servers (Redis, etcd), which it starts.
set -euo pipefail
[ -n "${BENCH_TRACE:-}" ] && set -x
cd "$(dirname "$0")/../.."
. bench/lib.sh
n=${1:-50}
tables=${2:-200}
devices=${3:-20}
rounds=${4:-20}

ZOLVEX_SERVERS=redis,etcd bench_init

# A fixture of two groups: "big" (T tables of D devices) and "small" (one table of one device).
python3 bench/reload/fixture.py "$work/fixture.json" "big=${tables}x$devices" small=1x1

bench_platform_sim "$work/fixture.json"
bench_config
bench_service

create() {  # id group mode
  curl -sf -o /dev/null -X POST "http://127.0.0.1:$http/driver/driverInstance" \
    -H 'Content-Type: application/json' -H "$auth" \
    -d "{\"id\": \"$1\", \"name\": \"$1\", \"groupId\": \"$2\", \"driverType\": \"modbus\",
         \"runMode\": \"$3\", \"distributed\": \"average\"}"
}
create small small one
create big-1 big cluster
for i in $(seq 2 "$n"); do create "big-$i" big node; done

# Before any process connects, a reload of the big group does everything up to the start requests
# (the instance records, the platform query for the group's tables and devices) and then
# fails for want of a running instance: its time is the share of the reload spent before the fan-out.
measure_unconnected() {
  for _ in $(seq 1 "$rounds"); do
    curl -s -o /dev/null -w '%{time_total}\n' -X POST -H "$auth" \
      "http://127.0.0.1:$http/driver/driver/$1/change/config"
  done | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}
measure_unconnected big > /dev/null  # warm-up
unconnected=$(measure_unconnected big)

"$build_dir/bin/driver-sim" --target "127.0.0.1:$grpc" --driver-id modbus --service-id small \
  --streams start --quiet > /dev/null &
pids+=($!)
"$build_dir/bin/driver-sim" --target "127.0.0.1:$grpc" --driver-id modbus --service-id big \
  --count "$n" --streams start --quiet > /dev/null &
pids+=($!)
drivers=$!
sleep 3

measure() {  # group -> median seconds of $rounds reloads
  for _ in $(seq 1 "$rounds"); do
    curl -sf -o /dev/null -w '%{time_total}\n' -X POST -H "$auth" \
      "http://127.0.0.1:$http/driver/driver/$1/change/config"
  done | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}
measure small > /dev/null  # warm-up
measure big > /dev/null
small=$(measure small)
cpu0=($(bench_cpu "$driver_pid") $(bench_cpu "$sim_pid") $(bench_cpu "$drivers"))
big=$(measure big)
cpu1=($(bench_cpu "$driver_pid") $(bench_cpu "$sim_pid") $(bench_cpu "$drivers"))
echo "reload of 1 process / 1 table:          median ${small}s"
echo "reload of $n processes / $tables tables x $devices devices: median ${big}s"
awk -v b="$big" -v s="$small" -v n="$n" 'BEGIN {
  printf "ratio to baseline: %.1f; start requests per second: %.0f\n", b / s, n / b }'
echo "before the fan-out (no process connected: records, platform query): median ${unconnected}s"
awk -v b="$big" -v u="$unconnected" -v r="$rounds" -v d0="${cpu0[0]}" -v d1="${cpu1[0]}" \
  -v s0="${cpu0[1]}" -v s1="${cpu1[1]}" -v p0="${cpu0[2]}" -v p1="${cpu1[2]}" 'BEGIN {
  printf "share before the fan-out: %.0f%%; CPU per reload: service %.3fs, platform-sim %.3fs, driver-sim %.3fs\n",
    100 * u / b, (d1 - d0) / r, (s1 - s0) / r, (p1 - p0) / r }'
