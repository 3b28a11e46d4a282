#!/usr/bin/env bash
# Installs the run-time packages that are missing, builds the five programs (not the tests;
# the build's output goes to local/build.log) and runs the core service in the foreground.
# Everything it writes stays inside the checkout, under local/.
#   scripts/run.sh [kova-service arguments]
#   scripts/run.sh kova-console|kova-repair|portix-client|userprune [arguments]
# The second form runs another program on the same installation: same simulated machine
# (KOVA_SYSTEM_DRIVE) and same data directory (KOVA_DATA_ROOT), so a console started this
# way finds this core, and a service it registers runs on local/data.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/deps.sh" run
# The build's hundreds of progress lines go to a log, so that the start's own lines are what
# stays on the screen.
mkdir -p "$top/local"
log="$top/local/build.log"
echo "Building the programs (the first time takes a while; the build's output goes to $log)"
if ! "$top/scripts/build.sh" programs >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "The build failed; the end of its output is above, all of it in $log" >&2
  exit 1
fi
build="${KOVA_BUILD_DIR:-$top/build}"
export KOVA_SYSTEM_DRIVE="$top/local/system-drive"
export KOVA_DATA_ROOT="$top/local/data"
mkdir -p "$KOVA_SYSTEM_DRIVE" "$KOVA_DATA_ROOT"
case "${1:-}" in
  kova-console|kova-repair|portix-client|userprune)
    program="$1"
    shift
    exec "$build/bin/$program" "$@"
    ;;
esac
exec "$build/bin/kova-service" --console --data-root "$KOVA_DATA_ROOT" --web-root "$build/web-root" "$@"
