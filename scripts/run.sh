#!/usr/bin/env bash
# Serves the embedded default: local Redis and etcd on loopback, then the service on
# configs/config.yaml in the foreground. Ctrl-C stops the service and the servers it started.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}

export ZOLVEX_SERVERS=redis,etcd
export ZOLVEX_SERVERS_DIR=${ZOLVEX_SERVERS_DIR:-/tmp/zolvex-run-servers}
env_lines=$(bash scripts/test-servers.sh up)
eval "$env_lines"
trap 'bash scripts/test-servers.sh down >&2 || true' EXIT

mkdir -p data
"$build_dir/bin/driver" -c configs/config.yaml &
pid=$!
trap 'kill -TERM $pid 2>/dev/null || true' INT TERM
wait $pid || true
wait $pid 2>/dev/null || true
