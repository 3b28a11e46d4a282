#!/usr/bin/env bash
# Runs every benchmark once in its short mode (small inputs, one round), one after the other,
# so that one that no longer builds or runs is found. Figures are printed, never judged: a
# benchmark fails only when it does not build, exits non-zero or prints nothing.
# Usage: scripts/bench-short.sh [name...]   (default: all; KOVA_BUILD_DIR: the build, default build/)
#   KOVA_BENCH_TIMEOUT: seconds one benchmark may take (default 600).
set -uo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${KOVA_BUILD_DIR:-$top/build}"
export KOVA_BUILD_DIR="$build" KOVA_BENCH_SHORT=1
# The SMB benchmark starts the service with its Samba backend; the tests' setting would leave it off.
unset KOVA_SMB_BACKEND
limit="${KOVA_BENCH_TIMEOUT:-600}"

# name and command, relative to the checkout
benches=(
  "thumbs bench/thumbs/run.sh"
  "thumbs-memory bench/thumbs/memory.sh"
  "thumbs-bounds bench/thumbs/bounds.sh"
  "trash bench/trash/run.sh"
  "sync bench/sync/run.sh"
  "photos bench/photos/run.sh"
  "recognition bench/recognition/run.sh"
  "direct bench/direct/run.sh"
  "relay bench/relay/run.sh"
  "http bench/http/run_bench.sh"
  "http-crowd bench/http/crowd_bench.sh"
  "http-flood bench/http/flood_memory.py"
  "http-all-at-once bench/http/all_at_once.py"
  "tls bench/tls/run_bench.sh"
  "webdav bench/webdav/run_bench.sh"
  "webdav-large-folder bench/webdav/large_folder.py"
  "smb bench/smb/run.sh"
  "media bench/media/run.sh"
  "migrate bench/migrate/run.sh"
  "accounts bench/accounts/run.sh"
  "members bench/accounts/members.sh"
  "web bench/web/run.sh"
)

wanted=" $* "
logs="$build/bench-short"
mkdir -p "$logs"
failed=()
started=$(date +%s)
for entry in "${benches[@]}"; do
  name="${entry%% *}"
  command="${entry#* }"
  [ $# -eq 0 ] || [[ "$wanted" == *" $name "* ]] || continue
  log="$logs/$name.log"
  echo "== bench $name: $command --short"
  t0=$(date +%s.%N)
  timeout --kill-after=20 "$limit" "$top/$command" --short >"$log" 2>&1 </dev/null
  rc=$?
  seconds=$(python3 -c "print(f'{$(date +%s.%N) - $t0:.1f}')")
  if [ "$rc" -eq 0 ] && [ -s "$log" ]; then
    echo "   ok in ${seconds}s (output: $log)"
  else
    [ "$rc" -eq 124 ] && echo "   timed out after ${limit}s"
    echo "   FAILED (exit $rc) in ${seconds}s; its output ends:"
    tail -n 60 "$log" | sed 's/^/   | /'
    failed+=("$name")
  fi
done
echo "== benchmarks' short runs took $(( $(date +%s) - started ))s"
if [ ${#failed[@]} -gt 0 ]; then
  echo "benchmarks that failed: ${failed[*]}" >&2
  exit 1
fi
