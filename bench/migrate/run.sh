#!/usr/bin/env bash
# Storage-root move benchmark (not part of the tests): a tree of 2 GiB in 20,000 files is moved
# by the real kova-service through PATCH /api/settings, and copied with `cp -a` in the same run
# on the same disk. Prints both times and the ratio (move / cp -a); the target is at most 1.1.
# Usage: bench/migrate/run.sh [--short] [--files N] [--bytes N]   (--short: 200 files, 16 MiB)
#   (KOVA_BUILD_DIR: the build whose kova-service runs, default build/)
set -euo pipefail
. "$(dirname "$0")/../common.sh"
bench_build kova-service
[ "$short" = 0 ] || set -- --files 200 --bytes $((16 << 20)) "$@"
exec python3 "$top/bench/migrate/migrate_bench.py" --service "$build/bin/kova-service" "$@"
