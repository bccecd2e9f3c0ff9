#!/usr/bin/env bash
# Builds a fuzz target into $1 (default build-fuzz) and runs it for $2 seconds (default 30).
# $3 names the target: sql_builder_fuzz (the default) or cron_parser_fuzz. Exit status non-zero
# when the build fails or the fuzzer finds a broken invariant.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../build-fuzz}
seconds=${2:-30}
fuzzer=${3:-sql_builder_fuzz}
case "$fuzzer" in
  sql_builder_fuzz) target=fuzzer; corpus=corpus; dict=sql.dict ;;
  cron_parser_fuzz) target=cron_fuzzer; corpus=cron_corpus; dict=cron.dict ;;
  *) echo "unknown fuzz target: $fuzzer" >&2; exit 2 ;;
esac
cmake -S "$here" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release > "$out.configure.log" 2>&1 ||
  { cat "$out.configure.log"; exit 1; }
cmake --build "$out" --target "$target" -j2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$here/$corpus"/* "$work"/
"$out/$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -reduce_inputs=0 -dict="$here/$dict" -artifact_prefix="$work"/ "$work"
