#!/usr/bin/env bash
# Builds the SQL builder fuzz target into $1 (default build-fuzz) and runs it for $2 seconds
# (default 30). Exit status non-zero when the build fails or the fuzzer finds a broken invariant.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../build-fuzz}
seconds=${2:-30}
cmake -S "$here" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release > "$out.configure.log" 2>&1 ||
  { cat "$out.configure.log"; exit 1; }
cmake --build "$out" -j2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$here"/corpus/* "$work"/
"$out"/sql_builder_fuzz -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -reduce_inputs=0 -dict="$here"/sql.dict -artifact_prefix="$work"/ "$work"
