#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and runs with (compilers aside), then the
# npm packages pinned by the project's lockfiles.
# Idempotent: apt-get runs only when a package is missing, npm only when a lockfile changed. Uses
# sudo when not root.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # build tools
  cmake ninja-build ccache pkg-config clang-format clang libclang-rt-14-dev git
  # libraries
  libboost-dev libboost-system-dev libboost-context-dev libboost-coroutine-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libsoci-dev libsqlite3-dev libpq-dev default-libmysqlclient-dev
  libhiredis-dev nlohmann-json3-dev libyaml-cpp-dev libpugixml-dev
  libspdlog-dev libfmt-dev libssl-dev libcurl4-openssl-dev libcli11-dev zlib1g-dev
  libjavascriptcoregtk-4.1-dev libgoogle-perftools-dev
  prometheus-cpp-dev libsystemd-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  socat  # the readiness test cuts a TCP path to the database
  # servers used by tests and by `make run`
  redis-server etcd-server etcd-client postgresql mariadb-server sqlite3
  # tools used by scripts
  curl procps
  # the Python driver of docs/drivers.md, run by the tests (stubs generated from proto/ then)
  python3 python3-grpcio python3-grpc-tools
)

# Node.js and npm bundle the javascript libraries; the machine image may carry its own build of them,
# which conflicts with Debian's npm package, so Debian's are only taken when no node is present.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

install_apt() {
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  # Servers must not start themselves on install: the project starts its own on loopback.
  local policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
    "${sudo_cmd[@]}" chmod +x "$policy"
    trap '"${sudo_cmd[@]}" rm -f '"$policy" EXIT
  fi
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

if [ ${#missing[@]} -eq 0 ]; then
  echo "deps: all ${#packages[@]} packages present"
else
  install_apt
fi

# npm packages, each directory exactly as its package-lock.json pins them. Install scripts are not
# run: only files of the packages are used (the API viewer's package pulls in a telemetry install
# script). A stamp, the lockfile copied after a good install, tells whether the lockfile changed.
for dir in third_party/swagger-ui third_party/js-libs; do
  stamp="$dir/node_modules/.installed-package-lock.json"
  if cmp -s "$dir/package-lock.json" "$stamp"; then
    echo "deps: npm packages of $dir present"
    continue
  fi
  echo "deps: installing the npm packages of $dir"
  (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  cp "$dir/package-lock.json" "$stamp"
done
echo "deps: done"
