#!/usr/bin/env bash
# Archive benchmark: seeds N instructs (each with one relation and two status lines) straight into
# the database, archives them all with one one-off request (POST /driver/archivecycle/archiveonce)
# against the built service and measures
#   - instructs moved per second, from the request to the "指令状态归档成功" log line;
#   - the service's resident memory over the run (sampled every 0.2 s: before, peak, after);
#   - the latency of the live listing (GET /driver/instruct, 20 newest with the count) polled by
#     one client during the run, against the same listing polled before the run (the baseline);
#   - the database's own cost of the same move: all rows moved back by set-based SQL in one
#     transaction (the floor any batched transfer is compared with; it also restores the data);
# and verifies that live + archived = seeded for the three kinds of rows and that no instruct id
# is on both sides.
#
#   bash bench/archive/run.sh [DB=postgres|sqlite] [N=1000000] [ROUNDS=1]
#
# ROUNDS > 1 archives the same rows again after they were moved back (seeded once).
# Needs the built binaries (BUILD_DIR, default build-release): driver, platform-sim; psql and
# sqlite3; the test servers (Redis, etcd and, for postgres, PostgreSQL), which it starts. Every wait
# is bounded (LIMIT seconds per archive run, default 1800). BENCH_KEEP=1 keeps the work directory
# (the service's log, the SQLite files) and says where it is.
set -euo pipefail
[ -n "${BENCH_TRACE:-}" ] && set -x
cd "$(dirname "$0")/../.."
. bench/lib.sh
db=${1:-postgres}
n=${2:-1000000}
rounds=${3:-1}
limit=${LIMIT:-1800}
project=archbench

bench_init_db "$db"
now() { date +%s.%N; }

# ---- the database: the live tables as the store creates them, then N instructs ----

if [ "$db" = postgres ]; then
  sql() { bench_psql "$@"; }
  t() { echo "\"$project\".\"$1\""; }  # schema-qualified table
  ts=timestamp
  id_of() { echo "lpad(to_hex($1), 24, '0')"; }
  time_of() { echo "(timestamp '2026-11-01 00:00:00' + ($1) * interval '1 second')"; }
  series="generate_series(1, $n) AS s(i)"
  with_series=""
  sql -c "DROP SCHEMA IF EXISTS \"$project\" CASCADE" -c "CREATE SCHEMA \"$project\""
else
  dbfile="$work/driver.$project.db"
  sql() { sqlite3 -bail "$dbfile" "$@"; }
  t() { echo "\"$1\""; }
  ts=datetime
  id_of() { echo "printf('%024x', $1)"; }
  time_of() { echo "datetime('2026-11-01 00:00:00', '+' || ($1) || ' seconds')"; }
  series="s"
  with_series="WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < $n)"
  sql "PRAGMA journal_mode=WAL" > /dev/null
fi

# Column types, keys and index names as the store's schema code makes them for these tables.
create_live() {
  cat <<SQL
CREATE TABLE $(t driver_instruct) ("id" varchar(30) NOT NULL, "user" text NOT NULL, "table" text,
  "tableData" text, "command" text, "tag" text, "time" $ts NOT NULL, PRIMARY KEY ("id"));
CREATE UNIQUE INDEX "idx_driver_instruct_id" ON $(t driver_instruct) ("id");
CREATE INDEX "driver_instruct_idx_time" ON $(t driver_instruct) ("time");
CREATE TABLE $(t driver_instruct_relations) ("id" varchar(30) NOT NULL, "instructid" text NOT NULL,
  "serialNo" text NOT NULL, PRIMARY KEY ("id"));
CREATE UNIQUE INDEX "idx_driver_instruct_relations_id" ON $(t driver_instruct_relations) ("id");
CREATE INDEX "driver_instruct_relations_idx_serialno" ON $(t driver_instruct_relations) ("serialNo");
CREATE INDEX "driver_instruct_relations_idx_instructid" ON $(t driver_instruct_relations) ("instructid");
CREATE TABLE $(t driver_instruct_log) ("id" varchar(30) NOT NULL, "type" text NOT NULL,
  "serialNo" text NOT NULL, "status" text NOT NULL, "desc" text, "time" $ts NOT NULL,
  PRIMARY KEY ("id"));
CREATE UNIQUE INDEX "idx_driver_instruct_log_id" ON $(t driver_instruct_log) ("id");
CREATE INDEX "driver_instruct_log_idx_serialno" ON $(t driver_instruct_log) ("serialNo");
CREATE INDEX "driver_instruct_log_idx_time" ON $(t driver_instruct_log) ("time");
SQL
}

seed() {
  # Instruct i: a command on device record i % 1000 of table i % 10 by one of two users, one
  # second apart from 2026-11-01; its relation has serial number "sn<i>", whose two status lines
  # ("下发" then "成功") follow one and two seconds later.
  cat <<SQL
BEGIN;
INSERT INTO $(t driver_instruct) ("id", "user", "table", "tableData", "command", "tag", "time")
$with_series
SELECT $(id_of i), '64a00000000000000000000' || (1 + i % 2), '64a0000000000000000000a' || (i % 10),
  '["d' || (i % 1000) || '"]',
  '{"name":"setPower","title":"设定功率","params":{"power":' || (i % 100) || '}}', NULL,
  $(time_of i)
FROM $series;
INSERT INTO $(t driver_instruct_relations) ("id", "instructid", "serialNo")
$with_series
SELECT $(id_of i), $(id_of i), 'sn' || i FROM $series;
INSERT INTO $(t driver_instruct_log) ("id", "type", "serialNo", "status", "desc", "time")
$with_series
SELECT $(id_of "2 * i"), 'command', 'sn' || i, '下发', '', $(time_of "i + 1") FROM $series;
INSERT INTO $(t driver_instruct_log) ("id", "type", "serialNo", "status", "desc", "time")
$with_series
SELECT $(id_of "2 * i + 1"), 'command', 'sn' || i, '成功', 'ok', $(time_of "i + 2") FROM $series;
COMMIT;
SQL
}

count() { sql -c "SELECT count(*) FROM $(t "$1")" 2>/dev/null || echo 0; }
[ "$db" = sqlite ] && count() { sql "SELECT count(*) FROM $(t "$1")" 2>/dev/null || echo 0; }

run_sql() { if [ "$db" = postgres ]; then sql -f "$1"; else sql < "$1"; fi; }
create_live > "$work/create.sql"
seed > "$work/seed.sql"
run_sql "$work/create.sql"
start=$(now)
run_sql "$work/seed.sql" > /dev/null
seeded=$(awk -v a="$start" -v b="$(now)" 'BEGIN {printf "%.1f", b - a}')
[ "$db" = postgres ] && sql -c "ANALYZE" > /dev/null
echo "seeded $n instructs, $n relations, $((2 * n)) status lines on $db in ${seeded}s"

# ---- the platform stand-in and the service ----

bench_fixture_copy "$project"
bench_platform_sim "$work/fixture.json"
db_config=  # bench_config's default: SQLite in the work directory
[ "$db" = postgres ] && db_config=$(bench_postgres_db)
bench_config "$db_config"
bench_service
base="http://127.0.0.1:$http/driver"
hdr=(-H "$auth" -H "x-request-project: $project")
query=$(python3 -c 'import urllib.parse, json; print(urllib.parse.quote(json.dumps(
  {"limit": 20, "skip": 0, "withCount": True, "sort": {"time": -1}})))')

# CPU seconds (user + system) of the service, and of the database server's processes (PostgreSQL:
# every process of its system user; SQLite runs inside the service).
driver_cpu() { bench_cpu "$driver_pid"; }
db_cpu() {
  if [ "$db" = postgres ]; then
    # shellcheck disable=SC2046  # one argument a process
    bench_cpu $(pgrep -u postgres || true)
  else
    echo 0
  fi
}

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$driver_pid/status" 2>/dev/null || echo 0; }

# Polls the listing one request at a time, 0.1 s apart, until $1 exists; at most $2 requests.
# Prints one latency (seconds) per line; a failed request prints "fail".
poll_listing() {
  local stop=$1 max=$2 i=0
  while [ ! -e "$stop" ] && [ "$i" -lt "$max" ]; do
    curl -s -o /dev/null -w '%{http_code} %{time_total}\n' "${hdr[@]}" "$base/instruct?query=$query" |
      awk '$1 == 200 {print $2; next} {print "fail"}'
    i=$((i + 1))
    sleep 0.1
  done
}
# The listing's p50/p99/max in ms and the failures, from poll_listing's output.
percentiles() {
  grep -v fail "$1" | sort -n | awk -v fails="$(grep -c fail "$1" || true)" '
    {a[NR] = $1 * 1000}
    END {
      if (NR == 0) { printf "no answers (%d failed)", fails; exit }
      i50 = int(NR * 0.50 + 0.999); i99 = int(NR * 0.99 + 0.999)
      p50 = a[i50 < 1 ? 1 : i50]
      printf "%d requests, p50 %.1f ms, p99 %.1f ms, max %.1f ms, %d failed", NR, p50, a[i99], a[NR], fails
    }'
}

sql_move_back() {
  # The database alone moving the same rows: archive -> live in one transaction, set-based.
  local cols_i='"id", "user", "table", "tableData", "command", "tag", "time"'
  local cols_r='"id", "instructid", "serialNo"'
  local cols_l='"id", "type", "serialNo", "status", "desc", "time"'
  cat > "$work/back.sql" <<SQL
BEGIN;
INSERT INTO $(t driver_instruct_log) ($cols_l) SELECT $cols_l FROM $(t driver_instruct_log_archive);
DELETE FROM $(t driver_instruct_log_archive);
INSERT INTO $(t driver_instruct_relations) ($cols_r)
  SELECT $cols_r FROM $(t driver_instruct_relations_archive);
DELETE FROM $(t driver_instruct_relations_archive);
INSERT INTO $(t driver_instruct) ($cols_i) SELECT $cols_i FROM $(t driver_instruct_archive);
DELETE FROM $(t driver_instruct_archive);
COMMIT;
SQL
  run_sql "$work/back.sql" > /dev/null
}

verify() {
  local li ai lr ar ll al both
  li=$(count driver_instruct); ai=$(count driver_instruct_archive)
  lr=$(count driver_instruct_relations); ar=$(count driver_instruct_relations_archive)
  ll=$(count driver_instruct_log); al=$(count driver_instruct_log_archive)
  local q="SELECT count(*) FROM $(t driver_instruct) a JOIN $(t driver_instruct_archive) b ON a.id = b.id"
  if [ "$db" = postgres ]; then both=$(sql -c "$q"); else both=$(sql "$q"); fi
  echo "verify: instructs live $li + archived $ai = $((li + ai)) (seeded $n);" \
       "relations $lr + $ar = $((lr + ar)); status lines $ll + $al = $((ll + al)) (seeded $((2 * n)));" \
       "ids on both sides: $both"
  if [ $((li + ai)) -ne "$n" ] || [ $((lr + ar)) -ne "$n" ] || [ $((ll + al)) -ne $((2 * n)) ] ||
     [ "$both" -ne 0 ]; then
    echo "VERIFY FAILED" >&2
    return 1
  fi
}

# ---- baseline: the listing with the service idle ----
sleep 1
poll_listing "$work/none" 100 > "$work/idle.lat"
echo "listing, service idle (baseline): $(percentiles "$work/idle.lat")"

for round in $(seq 1 "$rounds"); do
  rm -f "$work/stop"
  rss_before=$(rss_kib)
  ( i=0
    while [ ! -e "$work/stop" ] && [ "$i" -lt $((limit * 5)) ]; do
      echo "$(now) $(rss_kib)"; i=$((i + 1)); sleep 0.2
    done ) > "$work/rss.$round" &
  sampler=$!
  poll_listing "$work/stop" $((limit * 10)) > "$work/run.$round.lat" &
  poller=$!
  cpu0=$(driver_cpu); dbcpu0=$(db_cpu)
  if [ -n "${PROFILE:-}" ]; then  # perf samples of the service for PROFILE seconds of the run
    perf record -e cpu-clock -F 499 -o "$PROFILE_OUT" -p "$driver_pid" -- sleep "$PROFILE" > /dev/null 2>&1 &
  fi
  done_before=$(grep -c '指令状态归档成功' "$work/driver.log" || true)
  t0=$(now)
  answer=$(curl -s -X POST "${hdr[@]}" -H 'Content-Type: application/json' "$base/archivecycle/archiveonce" \
    -d '{"actionType": "between", "time": {"$gte": "2026-01-01 00:00:00", "$lte": "2026-12-01 00:00:00"}}')
  t_answer=$(now)
  t1=""
  deadline=$(( $(date +%s) + limit ))
  while [ "$(date +%s)" -lt "$deadline" ]; do
    if [ "$(grep -c '指令状态归档成功' "$work/driver.log" || true)" -gt "$done_before" ]; then
      t1=$(now); break
    fi
    if grep -q '查询指令状态失败\|保存指令\|删除指令' "$work/driver.log"; then break; fi
    sleep 0.1
  done
  touch "$work/stop"
  wait "$sampler" "$poller" 2>/dev/null || true
  rss_after=$(rss_kib)
  echo "round $round: answer \"$answer\" after $(awk -v a="$t0" -v b="$t_answer" 'BEGIN {printf "%.2f", b - a}')s"
  if [ -z "$t1" ]; then
    moved=$(count driver_instruct_archive)
    awk -v a="$t0" -v b="$(now)" -v m="$moved" -v n="$n" 'BEGIN {
      printf "archive NOT finished within the limit: %d of %d instructs moved in %.1fs, %.0f instructs/s\n",
        m, n, b - a, m / (b - a) }'
    grep -E '指令|ERROR|error' "$work/driver.log" | tail -3 >&2
    echo "listing during the archive: $(percentiles "$work/run.$round.lat")"
    bench_stop_service  # a batch in flight rolls back
    verify || true
    exit 1
  fi
  grep '指令状态归档成功' "$work/driver.log" | tail -1 | sed 's/^/  log: /'
  awk -v a="$t0" -v b="$t1" -v n="$n" 'BEGIN {
    printf "archive of %d instructs: %.2fs, %.0f instructs/s\n", n, b - a, n / (b - a) }'
  awk -v a="$t0" -v b="$t1" -v c0="$cpu0" -v c1="$(driver_cpu)" -v d0="$dbcpu0" -v d1="$(db_cpu)" 'BEGIN {
    printf "CPU during the archive: service %.1fs (%.0f%% of one core), database server %.1fs (%.0f%%)\n",
      c1 - c0, 100 * (c1 - c0) / (b - a), d1 - d0, 100 * (d1 - d0) / (b - a) }'
  peak=$(awk '$2 > m {m = $2} END {print m + 0}' "$work/rss.$round")
  echo "service RSS: before $((rss_before / 1024)) MiB, peak $((peak / 1024)) MiB, after $((rss_after / 1024)) MiB" \
       "(peak - before $(((peak - rss_before) / 1024)) MiB; $(wc -l < "$work/rss.$round") samples)"
  echo "listing during the archive: $(percentiles "$work/run.$round.lat")"
  verify
  [ "$(count driver_instruct)" -eq 0 ] || echo "note: $(count driver_instruct) instructs left live"
  start=$(now)
  sql_move_back
  awk -v a="$start" -v b="$(now)" -v n="$n" 'BEGIN {
    printf "database alone, same rows moved back (one set-based transaction): %.2fs, %.0f instructs/s\n",
      b - a, n / (b - a) }'
  verify
  [ "$db" = postgres ] && sql -c "VACUUM ANALYZE" > /dev/null 2>&1 || true
done
[ "$db" = postgres ] && sql -c "DROP SCHEMA IF EXISTS \"$project\" CASCADE" > /dev/null
exit 0
