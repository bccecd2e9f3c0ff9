#!/usr/bin/env bash
# Times the README's two set-up commands as a new user meets them: a fresh clone, packages present,
# no ccache cache (CCACHE_DISABLE=1), on two cores.
#
#   bench/build/measure.sh test|run [REF]
#
#   test   wall time of `make test` (build and every test) until it exits; its exit status is kept
#   run    wall time of `make run` until the service answers on its HTTP port (then it is stopped)
#   REF    the commit to measure (default HEAD), cloned from this repository
#
# CORES     CPUs the command may use (default 0,1)
# WORK      where the clone goes (default a new directory under /tmp, removed afterwards)
# Prints one line: "<what> <ref> <seconds> s exit <status> (build steps <seconds> s)", the last the sum
# of ninja's step times from the build directory's .ninja_log; the command's output goes to
# $WORK/<what>.log (kept when WORK is given).
set -euo pipefail

# The whole script is one function, read in full before it runs: a measurement takes an hour, and
# bash reads a plain script as it goes, so an edit of this file during a run would change the run.
main() {
  cd "$(dirname "$0")/../.."
  what=${1:?usage: $0 test|run [REF]}
  ref=$(git rev-parse --short "${2:-HEAD}")
  cores=${CORES:-0,1}
  keep=${WORK:+1}
  work=${WORK:-$(mktemp -d /tmp/zolvex-build-measure.XXXXXX)}
  mkdir -p "$work"
  repo=$PWD
  clone=$work/src
  rm -rf "$clone"
  git clone -q --no-local "$repo" "$clone"
  git -C "$clone" checkout -q "$ref"
  log=$work/$what.log
  export CCACHE_DISABLE=1
  # Servers of this run's own state directory: ones already answering on the fixed ports are reused and
  # left running, so a measurement never stops servers another run uses.
  export ZOLVEX_SERVERS_DIR=$work/servers

  status=0
  t0=$(date +%s.%N)
  case $what in
    test)
      (cd "$clone" && taskset -c "$cores" make test) >"$log" 2>&1 || status=$?
      ;;
    run)
      (cd "$clone" && exec setsid taskset -c "$cores" make run) >"$log" 2>&1 &
      pid=$!
      status=1
      # Bounded: a build of more than two hours is a failure of its own.
      for _ in $(seq 1 7200); do
        if curl -s -o /dev/null --max-time 1 http://127.0.0.1:8585/driver/health 2>/dev/null ||
           grep -q 'HTTP服务监听' "$log" 2>/dev/null; then
          status=0
          break
        fi
        if ! kill -0 "$pid" 2>/dev/null; then break; fi
        sleep 1
      done
      ;;
    *) echo "usage: $0 test|run [REF]" >&2; exit 2 ;;
  esac
  t1=$(date +%s.%N)
  if [ "$what" = run ]; then
    kill -TERM -- -"$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  # The build's own account: the sum of ninja's step times (CPU-seconds of compiling and linking).
  build_dir=$clone/build
  if [ "$what" = run ]; then build_dir=$clone/build-release; fi
  steps=$(awk 'NR > 1 {s += $2 - $1} END {printf "%.0f", s / 1000}' "$build_dir/.ninja_log" 2>/dev/null || echo "?")
  printf '%s %s %.0f s exit %d (build steps %s s)\n' "$what" "$ref" "$(echo "$t1 - $t0" | bc)" "$status" "$steps"
  if [ -z "$keep" ]; then rm -rf "$work"; fi
}

main "$@"
exit
