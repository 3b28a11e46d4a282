#!/usr/bin/env bash
# Builds and runs the relay tunnel's benchmark: relay stand-in <-> portix-client <-> a local
# sink on loopback against plain loopback TCP.
# Usage: bench/relay/run.sh [--short] [total MiB, default 1024] [runs, default 5] [one]
#   (KOVA_BUILD_DIR: the build it joins; --short: 32 MiB, one run)
set -euo pipefail
. "$(dirname "$0")/../common.sh"
bench_build relay-bench portix-client
[ "$short" = 0 ] || set -- 32 1 "$@"
exec "$build/bin/relay-bench" "$@"
