#!/usr/bin/env bash
# Starts the test servers, runs every CTest label (unit, it, e2e, fuzz) and stops the servers again.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}

env_lines=$(bash scripts/test-servers.sh up)
eval "$env_lines"
trap 'bash scripts/test-servers.sh down >&2 || true' EXIT

# Sanitizer reports must fail the run; leak checks stay on.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -j2 "$@"
