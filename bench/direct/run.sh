#!/usr/bin/env bash
# Builds and runs the direct path's benchmark (needs root for network namespaces, and iperf3).
# Usage: bench/direct/run.sh [--short | crypto]   (KOVA_BUILD_DIR: the build it joins)
#   --short: 4 MiB at 1 % loss only; crypto: only the crypto figures.
set -euo pipefail
. "$(dirname "$0")/../common.sh"
command -v iperf3 >/dev/null || { echo "iperf3 missing (scripts/deps.sh installs it)" >&2; exit 2; }
bench_build direct_bench link_emulator portix-client
[ "$short" = 0 ] || set -- short
exec "$build/bin/direct_bench" "$@"
