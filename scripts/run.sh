#!/usr/bin/env bash
# Serves the embedded default: local Redis and etcd on loopback, then the service on
# configs/config.yaml in the foreground. Ctrl-C stops the service and the servers it started.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-release}

export ZOLVEX_SERVERS=redis,etcd
export ZOLVEX_SERVERS_DIR=${ZOLVEX_SERVERS_DIR:-/tmp/zolvex-run-servers}
env_lines=$(bash scripts/test-servers.sh up)
eval "$env_lines"
trap 'bash scripts/test-servers.sh down >&2 || true' EXIT

mkdir -p data
# The platform's services are stood in for by platform-sim (admin endpoint on 127.0.0.1:10091).
"$build_dir/bin/platform-sim" --fixture configs/platform-fixture.json --etcd "$ZOLVEX_TEST_ETCD" &
sim_pid=$!
"$build_dir/bin/driver" -c configs/config.yaml &
pid=$!
# One simulated driver process, connected as the default driver instance of the fixture's group
# (stored on first start; its creation is refused harmlessly later, the id being taken), so that
# it receives the group's configuration on its start stream. The instance is stored once the
# service and platform-sim answer (at most 60 s), before the driver-sim connects.
for _ in $(seq 120); do
  if (exec 3<>/dev/tcp/127.0.0.1/8585) 2>/dev/null && (exec 3<>/dev/tcp/127.0.0.1/10091) 2>/dev/null; then
    break
  fi
  sleep 0.5
done
instance_id=64a0000000000000000000b1
token=$(curl -s 'http://127.0.0.1:10091/admin/token?user=64a000000000000000000001' |
        sed 's/.*"accessToken":"\([^"]*\)".*/\1/')
curl -s -o /dev/null -X POST http://127.0.0.1:8585/driver/driverInstance \
  -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  -d '{"id": "'$instance_id'", "name": "modbus-default", "groupId": "64a0000000000000000000c1",
       "driverType": "modbus", "runMode": "one", "distributed": "average"}' || true
"$build_dir/bin/driver-sim" --target 127.0.0.1:9595 --driver-id modbus --driver-name Modbus \
  --service-id "$instance_id" --streams schema,start,run,writeTag,batchRun,debug,httpProxy \
  --heartbeat 5 --full-payload &
drv_pid=$!
trap 'kill -TERM $pid 2>/dev/null || true' INT TERM
wait $pid || true
wait $pid 2>/dev/null || true
kill -TERM $drv_pid $sim_pid 2>/dev/null || true
wait $drv_pid $sim_pid 2>/dev/null || true
