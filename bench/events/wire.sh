#!/usr/bin/env bash
# Driver events over the wire: P driver-sim processes each report an event every INTERVAL seconds
# for SECONDS seconds to the built service, once with an event that no event flow matches and once
# with one that the fixture's flow "过压告警" matches (one engine run each); counts the events
# stored in the database and the flow runs the platform stand-in received, and reports events
# stored per second from the first send to the last event stored.
#
#   bash bench/events/wire.sh [DB=sqlite|postgres] [P=100] [SECONDS=20] [INTERVAL=0.01]
#
# Needs the built driver, platform-sim and driver-sim (BUILD_DIR, default build), psql/sqlite3 and
# the test servers (Redis, etcd and, for postgres, PostgreSQL).
set -euo pipefail
[ -n "${BENCH_TRACE:-}" ] && set -x
cd "$(dirname "$0")/../.."
build_dir=${BUILD_DIR:-build}
db=${1:-sqlite}
procs=${2:-100}
seconds=${3:-20}
interval=${4:-0.01}
project=evbench

case "$db" in
  postgres) servers=redis,etcd,postgres ;;
  sqlite) servers=redis,etcd ;;
  *) echo "unknown database $db (postgres or sqlite)" >&2; exit 2 ;;
esac
env_lines=$(ZOLVEX_SERVERS=$servers bash scripts/test-servers.sh up)
eval "$env_lines"
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
tag="evbench$$"

if [ "$db" = postgres ]; then
  export PGPASSWORD=$ZOLVEX_TEST_PG_PASSWORD
  sql() {
    psql -X -q -At -h "$ZOLVEX_TEST_PG_HOST" -p "$ZOLVEX_TEST_PG_PORT" -U "$ZOLVEX_TEST_PG_USER" \
      -d "$ZOLVEX_TEST_PG_DB" -c "$1" 2>/dev/null
  }
  table="\"$project\".\"driver_event\""
  sql "DROP SCHEMA IF EXISTS \"$project\" CASCADE" > /dev/null || true
  db_config="{DBType: postgres, Postgres: {Host: $ZOLVEX_TEST_PG_HOST, Port: $ZOLVEX_TEST_PG_PORT,
    User: $ZOLVEX_TEST_PG_USER, Password: $ZOLVEX_TEST_PG_PASSWORD, DBName: $ZOLVEX_TEST_PG_DB,
    SSLMode: disable}}"
else
  sql() { sqlite3 "$work/driver.$project.db" "$1" 2>/dev/null; }
  table="\"driver_event\""
  db_config="{DBType: sqlite3, Sqlite3: {Path: \"$work/driver.db\"}}"
fi
stored() { sql "SELECT count(*) FROM $table" || echo 0; }

python3 - "$work/fixture.json" "$project" <<'PY'
import json, sys
path, project = sys.argv[1], sys.argv[2]
base = json.load(open("configs/platform-fixture.json"))
base["projects"][project] = json.loads(json.dumps(base["projects"]["default"]))
json.dump(base, open(path, "w"))
PY
"$build_dir/bin/platform-sim" --fixture "$work/fixture.json" --etcd "$ZOLVEX_TEST_ETCD" \
  --grpc-port 0 --admin-port 0 --metadata "bench=$tag" > "$work/sim.log" 2>&1 &
pids+=($!)
cat > "$work/config.yaml" <<YAML
App:
  ServerName: driver-bench
  RunMode: release
  Etcd: {Endpoints: ["$ZOLVEX_TEST_ETCD"], DialTimeout: 3}
  Redis: {Addrs: ["$ZOLVEX_TEST_REDIS"]}
  JWTAuth: {Enable: true, SigningKey: zolvex-development-signing-key-change-me}
  Server:
    HTTP: {Host: 127.0.0.1, Port: 0}
    GRPC: {Host: 127.0.0.1, Port: 0}
  Log: {Level: 4, Output: stderr}  # info: the start-up line says where it listens
  DB: $db_config
  API: {Type: tenant, AK: zolvex-dev-tenant-ak, SK: zolvex-dev-tenant-sk, Metadata: {bench: $tag}}
Service:
  Timeout: 60
YAML
"$build_dir/bin/driver" -c "$work/config.yaml" > "$work/driver.log" 2>&1 &
driver=$!
pids+=($driver)
for _ in $(seq 1 300); do  # a minute at most
  grep -q 'gRPC服务监听' "$work/driver.log" && break
  sleep 0.2
done
grpc=$(sed -n 's/.*gRPC服务监听 [^ ]*:\([0-9]*\).*/\1/p' "$work/driver.log" | head -1)
[ -n "$grpc" ] || { cat "$work/driver.log"; exit 1; }

admin=$(sed -n 's/.*admin on port \([0-9]*\),.*/\1/p' "$work/sim.log" | head -1)
engine_runs() {  # flow runs the platform stand-in has recorded for the project
  curl -s "http://127.0.0.1:$admin/admin/state" |
    python3 -c "import json, sys; s = json.load(sys.stdin); print(len(s.get('$project', {}).get('runs', [])))" 2>/dev/null || echo "?"
}
cpu() { awk -v hz="$(getconf CLK_TCK)" '{printf "%.1f", ($14 + $15) / hz}' "/proc/$1/stat"; }

run() {  # label event-id
  local before after c0 c1 t0 t1 r0
  before=$(stored)
  r0=$(engine_runs)
  c0=$(cpu "$driver")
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
  c1=$(cpu "$driver")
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
