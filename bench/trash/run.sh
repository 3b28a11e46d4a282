#!/usr/bin/env bash
# Builds and runs the trash benchmark: one user's trash filled with 2,000 and with 20,000 items
# (the trash's cap), every id purged in one call as POST /api/trash/purge does; prints the time
# of each and how the time grows with the items.
# Usage: bench/trash/run.sh [--short] [--items N]...   (--short: 2,000 items only)
#   (KOVA_BUILD_DIR: the build it joins, default build/)
set -euo pipefail
. "$(dirname "$0")/../common.sh"
bench_build trash_bench
[ "$short" = 0 ] || set -- --items 2000 "$@"
exec "$build/bin/trash_bench" "$@"
