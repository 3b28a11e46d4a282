#!/usr/bin/env bash
# Builds and runs every fuzz target side by side (each is one process), each into a log of its
# own; the logs of those that fail are shown in full, and any failure fails the command.
#   scripts/fuzz-all.sh [--build|--run] [seconds]   (seconds: default 30, or KOVA_FUZZ_SECONDS)
#   --build only builds every target, --run only runs what an earlier --build built.
set -uo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${KOVA_BUILD_DIR:-$top/build}"
export KOVA_BUILD_DIR="$build"
step=both
case "${1:-}" in
  --build) step=build; shift ;;
  --run) step=run; shift ;;
esac
export KOVA_FUZZ_STEP="$step"
seconds="${1:-${KOVA_FUZZ_SECONDS:-30}}"

# name and command, relative to the checkout
fuzzers=(
  "http-head tests/server/http/fuzz/run_head_fuzz.sh $build/fuzz/http-head $seconds"
  "lmsd scripts/fuzz-lmsd.sh $seconds"
  "thumbs scripts/fuzz-thumbs.sh $seconds"
  "relay scripts/fuzz-relay.sh $seconds"
  "dav scripts/fuzz-dav.sh $seconds"
  "photos scripts/fuzz-photos.sh $seconds"
  "direct scripts/fuzz-direct.sh $seconds"
)

logs="$build/fuzz-logs"
mkdir -p "$logs"
pids=()
for entry in "${fuzzers[@]}"; do
  name="${entry%% *}"
  # shellcheck disable=SC2086
  "$top"/${entry#* } >"$logs/$name.$step.log" 2>&1 </dev/null &
  pids+=("$!")
done
failed=()
for i in "${!fuzzers[@]}"; do
  name="${fuzzers[$i]%% *}"
  if wait "${pids[$i]}"; then
    echo "fuzz $name ($step): ok$(grep -m1 -o ', Done [0-9]* runs in [0-9]* second(s)\|Done [0-9]* runs in [0-9]* second(s)' "$logs/$name.$step.log" | sed 's/^,//;s/^/, /')"
  else
    echo "fuzz $name ($step): FAILED; its log ($logs/$name.$step.log):"
    tail -n 80 "$logs/$name.$step.log" | sed 's/^/   | /'
    failed+=("$name")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzers that failed: ${failed[*]}" >&2
  exit 1
fi
