#!/usr/bin/env bash
# Storage-root move benchmark (not part of the tests): a tree of 2 GiB in 20,000 files is moved
# by the real kova-service through PATCH /api/settings, and copied with `cp -a` in the same run
# on the same disk. Prints both times and the ratio (move / cp -a); the target is at most 1.1.
# Usage: bench/migrate/run.sh [--files N] [--bytes N]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../.." && pwd)"
build="${KOVA_BUILD_DIR:-$top/build}"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${KOVA_BUILD_TYPE:-RelWithDebInfo}" >/dev/null
cmake --build "$build" --target kova-service >/dev/null
exec /usr/bin/python3 "$here/migrate_bench.py" --service "$build/bin/kova-service" "$@"
