#!/usr/bin/env bash
# Reload benchmark: one group of N connected driver-sim processes (start streams only) and T tables
# of D devices each; times the reload route (POST /driver/driver/<group>/change/config), which
# answers once every start request of the reload has been answered. Baseline in the same run: the
# same route for a group of one process and one table.
#
#   bash bench/reload/run.sh [N=50] [T=200] [D=20] [ROUNDS=20]
#
# Needs the built binaries (BUILD_DIR, default build) and the test servers (Redis, etcd).
set -euo pipefail
[ -n "${BENCH_TRACE:-}" ] && set -x
cd "$(dirname "$0")/../.."
build_dir=${BUILD_DIR:-build}
n=${1:-50}
tables=${2:-200}
devices=${3:-20}
rounds=${4:-20}

env_lines=$(bash scripts/test-servers.sh up)
eval "$env_lines"
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
tag="bench$$"

# A fixture of two groups: "big" (T tables of D devices) and "small" (one table of one device).
python3 - "$work/fixture.json" "$tables" "$devices" <<'PY'
import json, sys
path, tables, devices = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
base = json.load(open("configs/platform-fixture.json"))
def table(group, t, count):
    return {"id": f"{group}-t{t}", "title": f"table {t}",
            "device": {"driver": "modbus", "groupId": group, "settings": {"interval": 5},
                       "tags": [{"id": "v", "name": "v", "dataType": "float"}]},
            "devices": [{"id": f"{group}-t{t}-d{d}", "name": f"device {d}", "disable": False,
                         "off": False, "device": {"settings": {"slave": d}}}
                        for d in range(count)]}
project = base["projects"]["default"]
project["tables"] = [table("big", t, devices) for t in range(tables)] + [table("small", 0, 1)]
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
  DB: {DBType: sqlite3, Sqlite3: {Path: "$work/driver.db"}}
  API: {Type: tenant, AK: zolvex-dev-tenant-ak, SK: zolvex-dev-tenant-sk, Metadata: {bench: $tag}}
Service:
  Timeout: 60
YAML
"$build_dir/bin/driver" -c "$work/config.yaml" > "$work/driver.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 300); do  # a minute at most
  grep -q 'gRPC服务监听' "$work/driver.log" && break
  sleep 0.2
done
http=$(sed -n 's/.*HTTP服务监听 [^ ,]*:\([0-9]*\),.*/\1/p' "$work/driver.log" | head -1)
grpc=$(sed -n 's/.*gRPC服务监听 [^ ]*:\([0-9]*\).*/\1/p' "$work/driver.log" | head -1)
[ -n "$http" ] || { cat "$work/driver.log"; exit 1; }

admin=$(sed -n 's/.*admin on port \([0-9]*\),.*/\1/p' "$work/sim.log" | head -1)
token=$(curl -s "http://127.0.0.1:$admin/admin/token?user=64a000000000000000000001" |
        sed 's/.*"accessToken":"\([^"]*\)".*/\1/')
auth="Authorization: Bearer $token"
create() {  # id group mode
  curl -sf -o /dev/null -X POST "http://127.0.0.1:$http/driver/driverInstance" \
    -H 'Content-Type: application/json' -H "$auth" \
    -d "{\"id\": \"$1\", \"name\": \"$1\", \"groupId\": \"$2\", \"driverType\": \"modbus\",
         \"runMode\": \"$3\", \"distributed\": \"average\"}"
}
create small small one
create big-1 big cluster
for i in $(seq 2 "$n"); do create "big-$i" big node; done

"$build_dir/bin/driver-sim" --target "127.0.0.1:$grpc" --driver-id modbus --service-id small \
  --streams start --quiet > /dev/null &
pids+=($!)
"$build_dir/bin/driver-sim" --target "127.0.0.1:$grpc" --driver-id modbus --service-id big \
  --count "$n" --streams start --quiet > /dev/null &
pids+=($!)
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
big=$(measure big)
echo "reload of 1 process / 1 table:          median ${small}s"
echo "reload of $n processes / $tables tables x $devices devices: median ${big}s"
awk -v b="$big" -v s="$small" -v n="$n" 'BEGIN {
  printf "ratio to baseline: %.1f; start requests per second: %.0f\n", b / s, n / b }'
