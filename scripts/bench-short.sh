#!/usr/bin/env bash
# Runs every benchmark once in its short mode (small inputs, one round), in two lanes side by
# side of about five minutes each, so that one that no longer builds or runs is found. Figures
# are printed, never judged: a benchmark fails only when it does not build, exits non-zero or
# prints nothing.
# Usage: scripts/bench-short.sh [name...]   (default: all; KOVA_BUILD_DIR: the build, default build/)
#   KOVA_BENCH_TIMEOUT: seconds one benchmark may take (default 600).
set -uo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${KOVA_BUILD_DIR:-$top/build}"
export KOVA_BUILD_DIR="$build" KOVA_BENCH_SHORT=1
# The SMB benchmark starts the service with its Samba backend; the tests' setting would leave it off.
unset KOVA_SMB_BACKEND
limit="${KOVA_BENCH_TIMEOUT:-600}"

# lane, name and command, relative to the checkout. The floods of many sockets (lane 1) and the
# rest (lane 2); within a lane one at a time, so no two floods share the machine.
benches=(
  "1 http bench/http/run_bench.sh"
  "1 http-crowd bench/http/crowd_bench.sh"
  "1 http-flood bench/http/flood_memory.py"
  "1 http-all-at-once bench/http/all_at_once.py"
  "1 tls bench/tls/run_bench.sh"
  "1 relay bench/relay/run.sh"
  "1 direct bench/direct/run.sh"
  "2 thumbs bench/thumbs/run.sh"
  "2 thumbs-memory bench/thumbs/memory.sh"
  "2 thumbs-bounds bench/thumbs/bounds.sh"
  "2 trash bench/trash/run.sh"
  "2 sync bench/sync/run.sh"
  "2 photos bench/photos/run.sh"
  "2 recognition bench/recognition/run.sh"
  "2 webdav bench/webdav/run_bench.sh"
  "2 webdav-large-folder bench/webdav/large_folder.py"
  "2 smb bench/smb/run.sh"
  "2 media bench/media/run.sh"
  "2 migrate bench/migrate/run.sh"
  "2 accounts bench/accounts/run.sh"
  "2 members bench/accounts/members.sh"
  "2 web bench/web/run.sh"
)

wanted=" $* "
logs="$build/bench-short"
mkdir -p "$logs"
started=$(date +%s)

# Runs the benchmarks of one lane one after the other; what it says goes to $logs/lane-N.txt,
# the names of those that failed to $logs/lane-N.failed.
run_lane() {
  local lane="$1" entry name command log t0 rc seconds
  : >"$logs/lane-$lane.txt"
  : >"$logs/lane-$lane.failed"
  for entry in "${benches[@]}"; do
    [ "${entry%% *}" = "$lane" ] || continue
    entry="${entry#* }"
    name="${entry%% *}"
    command="${entry#* }"
    [ "$wanted" = "  " ] || [[ "$wanted" == *" $name "* ]] || continue
    log="$logs/$name.log"
    t0=$(date +%s.%N)
    timeout --kill-after=20 "$limit" "$top/$command" --short >"$log" 2>&1 </dev/null
    rc=$?
    seconds=$(python3 -c "print(f'{$(date +%s.%N) - $t0:.1f}')")
    {
      echo "== bench $name: $command --short"
      if [ "$rc" -eq 0 ] && [ -s "$log" ]; then
        echo "   ok in ${seconds}s (output: $log)"
      else
        [ "$rc" -eq 124 ] && echo "   timed out after ${limit}s"
        echo "   FAILED (exit $rc) in ${seconds}s; its output ends:"
        tail -n 60 "$log" | sed 's/^/   | /'
        echo "$name" >>"$logs/lane-$lane.failed"
      fi
    } >>"$logs/lane-$lane.txt"
  done
}

run_lane 1 &
lane1=$!
run_lane 2
wait "$lane1"
cat "$logs/lane-1.txt" "$logs/lane-2.txt"
echo "== benchmarks' short runs took $(( $(date +%s) - started ))s"
failed=$(cat "$logs/lane-1.failed" "$logs/lane-2.failed")
if [ -n "$failed" ]; then
  echo "benchmarks that failed:" $failed >&2
  exit 1
fi
