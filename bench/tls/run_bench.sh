#!/usr/bin/env bash
# kova-service's TLS against nginx and rclone; see run_bench.py for the cases and targets.
# Usage: bench/tls/run_bench.sh [--short] [seconds per run] [rounds] [parallel clients]
#   (--short: one round of 1 s with 2 clients, no warm-up)
set -euo pipefail
. "$(dirname "$0")/../common.sh"
bench_build kova-service
warm=()
[ "$short" = 0 ] || { set -- 1 1 2; warm=(--no-warm-up); }
exec python3 "$top/bench/tls/run_bench.py" --seconds "${1:-5}" --rounds "${2:-5}" --clients "${3:-4}" "${warm[@]+"${warm[@]}"}"
