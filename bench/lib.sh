# The start-up the service benchmarks share: the test servers, a work directory removed on exit,
# platform-sim on a fixture, the service's configuration, the service itself and an admin token.
# Source it from a script under bench/ once it has cd'd to the repository root:
#
#   . bench/lib.sh
#   bench_init                                   # servers up; $work, $tag; clean-up on exit
#                                                # (bench_init_db postgres|sqlite: the servers
#                                                # that database needs)
#   bench_platform_sim "$work/fixture.json"      # $sim_pid, $sim_admin, $auth (admin's header)
#   bench_config "{DB value}" "Service lines"    # $work/config.yaml
#   bench_service                                # $driver_pid, $http, $grpc
#
# BUILD_DIR names the build (default build-release); ZOLVEX_SERVERS the test servers to start;
# BENCH_KEEP=1 keeps the work directory (logs, database) and says where it is.

build_dir=${BUILD_DIR:-build-release}
pids=()

bench_cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "${BENCH_KEEP:-}" ]; then echo "kept: $work" >&2; else rm -rf "$work"; fi
}

bench_init() {
  local env_lines
  env_lines=$(bash scripts/test-servers.sh up)
  eval "$env_lines"
  work=$(mktemp -d)
  tag="bench$$"
  trap bench_cleanup EXIT
}

# bench_init for a benchmark on database $1 (postgres or sqlite): Redis and etcd, and PostgreSQL
# when it is asked for (SQLite runs inside the service).
bench_init_db() {
  case "$1" in
    postgres) ZOLVEX_SERVERS=redis,etcd,postgres bench_init ;;
    sqlite) ZOLVEX_SERVERS=redis,etcd bench_init ;;
    *) echo "unknown database $1 (postgres or sqlite)" >&2; exit 2 ;;
  esac
}

# psql on the test server's database; the arguments follow the connection options. Stops at the
# first failing statement, so a broken seed or move is not taken for a finished one.
bench_psql() {
  PGPASSWORD=$ZOLVEX_TEST_PG_PASSWORD psql -X -q -v ON_ERROR_STOP=1 -At \
    -h "$ZOLVEX_TEST_PG_HOST" -p "$ZOLVEX_TEST_PG_PORT" -U "$ZOLVEX_TEST_PG_USER" \
    -d "$ZOLVEX_TEST_PG_DB" "$@"
}

# The App.DB value for the test server's PostgreSQL (bench_config's first argument).
bench_postgres_db() {
  echo "{DBType: postgres, Postgres: {Host: $ZOLVEX_TEST_PG_HOST, Port: $ZOLVEX_TEST_PG_PORT,
    User: $ZOLVEX_TEST_PG_USER, Password: $ZOLVEX_TEST_PG_PASSWORD, DBName: $ZOLVEX_TEST_PG_DB,
    SSLMode: disable}}"
}

# Writes $work/fixture.json: the repository's platform fixture with its default project copied
# under the name $1, so that a benchmark's rows (a schema or file per project) stay apart.
bench_fixture_copy() {
  python3 - "$work/fixture.json" "$1" <<'PY'
import copy, json, sys
path, project = sys.argv[1], sys.argv[2]
base = json.load(open("configs/platform-fixture.json"))
base["projects"][project] = copy.deepcopy(base["projects"]["default"])
json.dump(base, open(path, "w"))
PY
}

# Starts platform-sim on the fixture file and takes the admin user's token from it; $sim_admin is
# the port of its admin routes (token, recorded state).
bench_platform_sim() {
  "$build_dir/bin/platform-sim" --fixture "$1" --etcd "$ZOLVEX_TEST_ETCD" \
    --grpc-port 0 --admin-port 0 --operations-port 0 --metadata "bench=$tag" \
    > "$work/sim.log" 2>&1 &
  sim_pid=$!
  pids+=($sim_pid)
  sim_admin=
  for _ in $(seq 1 150); do  # 30 seconds at most
    sim_admin=$(sed -n 's/.*admin on port \([0-9]*\),.*/\1/p' "$work/sim.log" | head -1)
    [ -n "$sim_admin" ] && break
    sleep 0.2
  done
  [ -n "$sim_admin" ] || { cat "$work/sim.log"; exit 1; }
  local token
  token=$(curl -s "http://127.0.0.1:$sim_admin/admin/token?user=64a000000000000000000001" |
          sed 's/.*"accessToken":"\([^"]*\)".*/\1/')
  auth="Authorization: Bearer $token"
}

# Writes the service's configuration: $1 the App.DB value (default: SQLite in the work
# directory), $2 more lines under Service (indented by two spaces), $3 more keys of App.API.
bench_config() {
  local db=${1:-"{DBType: sqlite3, Sqlite3: {Path: \"$work/driver.db\"}}"}
  cat > "$work/config.yaml" <<YAML
App:
  ServerName: driver-bench
  RunMode: release
  Etcd: {Endpoints: ["$ZOLVEX_TEST_ETCD"], DialTimeout: 3}
  Redis: {Addrs: ["$ZOLVEX_TEST_REDIS"]}
  JWTAuth: {Enable: true, SigningKey: zolvex-development-signing-key-change-me}
  Server:
    HTTP: {Host: 127.0.0.1, Port: 0, AnyPort: true}
    GRPC: {Host: 127.0.0.1, Port: 0, AnyPort: true}
    Admin: {Host: 127.0.0.1, Port: 0}
  # Info: the start-up line says where it listens. No access log: a line per request would make
  # the figures a measure of the log file.
  Log: {Level: 4, Output: stderr, Access: false}
  DB: $db
  API: {Type: tenant, AK: zolvex-dev-tenant-ak, SK: zolvex-dev-tenant-sk,
        Metadata: {bench: $tag}${3:+, $3}}
Service:
  Timeout: 60
${2:-}
YAML
}

# Starts the service on $work/config.yaml (its log: $work/driver.log, appended) and waits for its
# ports.
bench_service() {
  local log="$work/driver.log" from=0
  [ -f "$log" ] && from=$(wc -l < "$log")
  "$build_dir/bin/driver" -c "$work/config.yaml" >> "$log" 2>&1 &
  driver_pid=$!
  pids+=($driver_pid)
  for _ in $(seq 1 300); do  # a minute at most
    tail -n +"$((from + 1))" "$log" | grep -q 'gRPC服务监听' && break
    sleep 0.2
  done
  http=$(tail -n +"$((from + 1))" "$log" | sed -n 's/.*HTTP服务监听 [^ ,]*:\([0-9]*\),.*/\1/p' | head -1)
  grpc=$(tail -n +"$((from + 1))" "$log" | sed -n 's/.*gRPC服务监听 [^ ]*:\([0-9]*\).*/\1/p' | head -1)
  # Both ports: a script may use either (the gRPC line comes last, so a slow start shows here).
  [ -n "$http" ] && [ -n "$grpc" ] || { cat "$log"; exit 1; }
}

# Stops the service (SIGTERM) and waits for it to exit.
bench_stop_service() {
  kill -TERM "$driver_pid" 2>/dev/null || true
  wait "$driver_pid" 2>/dev/null || true
}

# CPU seconds (user + system) of the given processes; one that has exited meanwhile (a database
# server's backend, say) counts nothing rather than stopping the script.
bench_cpu() {
  for pid in "$@"; do cat "/proc/$pid/stat" 2>/dev/null || true; done |
    awk -v hz="$(getconf CLK_TCK)" '{s += $14 + $15} END {printf "%.2f", s / hz}'
}
