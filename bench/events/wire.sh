#!/usr/bin/env bash
# Driver events over the wire: P driver-sim processes each report an event every INTERVAL seconds
# for SECONDS seconds to the built service, once with an event that no event flow matches and once
# with one that the fixture's flow "过压告警" matches (one engine run each); counts the events
# stored in the database and the flow runs the platform stand-in received, and reports events
# stored per second from the first send to the last event stored.
#
#   bash bench/events/wire.sh [DB=sqlite|postgres] [P=100] [SECONDS=20] [INTERVAL=0.01]
#
# Needs the built driver, platform-sim and driver-sim (BUILD_DIR, default build-release),
# psql/sqlite3 and the test servers (Redis, etcd and, for postgres, PostgreSQL), which it starts.
set -euo pipefail
[ -n "${BENCH_TRACE:-}" ] && set -x
cd "$(dirname "$0")/../.."
. bench/lib.sh
db=${1:-sqlite}
procs=${2:-100}
seconds=${3:-20}
interval=${4:-0.01}
project=evbench

bench_init_db "$db"
if [ "$db" = postgres ]; then
  sql() { bench_psql -c "$1" 2>/dev/null; }
  table="\"$project\".\"driver_event\""
  sql "DROP SCHEMA IF EXISTS \"$project\" CASCADE" > /dev/null || true
  db_config=$(bench_postgres_db)
else
  sql() { sqlite3 "$work/driver.$project.db" "$1" 2>/dev/null; }
  table="\"driver_event\""
  db_config=  # bench_config's default: SQLite in the work directory
fi
stored() { sql "SELECT count(*) FROM $table" || echo 0; }

bench_fixture_copy "$project"
bench_platform_sim "$work/fixture.json"
bench_config "$db_config"
bench_service

engine_runs() {  # flow runs the platform stand-in has recorded for the project
  curl -s "http://127.0.0.1:$sim_admin/admin/state" |
    python3 -c "import json, sys; s = json.load(sys.stdin); print(len(s.get('$project', {}).get('runs', [])))" 2>/dev/null || echo "?"
}

run() {  # label event-id
  local before after c0 c1 t0 t1 r0
  before=$(stored)
  r0=$(engine_runs)
  c0=$(bench_cpu "$driver_pid")
  t0=$(date +%s.%N)
  "$build_dir/bin/driver-sim" --target "127.0.0.1:$grpc" --project "$project" --driver-id modbus \
    --service-id "ev-$2" --count "$procs" --streams start --heartbeat 0 --quiet \
    --event "{\"table\":\"64a0000000000000000000a1\",\"id\":\"64a0000000000000000000d1\",\"eventId\":\"$2\",\"data\":1}" \
    --event-interval "$interval" --duration "$seconds" > /dev/null 2>&1 || true
  # What was sent is stored within a few seconds; wait until the count stops moving (at most 30 s).
  after=$(stored)
  t1=$(date +%s.%N)
  for _ in $(seq 1 30); do
    sleep 1
    local now_count; now_count=$(stored)
    [ "$now_count" = "$after" ] && break
    after=$now_count
    t1=$(date +%s.%N)
  done
  c1=$(bench_cpu "$driver_pid")
  # The rate is over the time from the first send to the last store seen (the sending time when
  # the service keeps up, longer when it works off a backlog).
  awk -v l="$1" -v n=$((after - before)) -v s="$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')" \
      -v p="$procs" -v i="$interval" \
      -v c=$(awk -v a="$c0" -v b="$c1" 'BEGIN {print b - a}') 'BEGIN {
    printf "%-24s %d processes x 1 event / %ss: %d stored in %.1fs, %.0f stored/s, offered %.0f/s; service CPU %.1fs",
      l, p, i, n, s, n / s, p / i, c }'
  echo "; engine runs $(( $(engine_runs) - r0 ))"
}
run "no matching flow" other
run "one matching flow" overVoltage
echo "refused triggers logged: $(grep -c '驱动事件流程触发任务已达上限' "$work/driver.log" || true)"
echo "errors logged: $(grep -c 'level=error' "$work/driver.log" || true)"
grep "level=error" "$work/driver.log" | sed "s/.*msg=//; s/ service=.*//; s/[0-9a-f]\{24\}/<id>/g; s/ev-[a-zA-Z]*-[0-9]*/<sim>/g" | sort | uniq -c | sort -rn | head -4
[ "$db" = postgres ] && sql "DROP SCHEMA IF EXISTS \"$project\" CASCADE" > /dev/null
exit 0
