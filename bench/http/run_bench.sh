#!/usr/bin/env bash
# kova-service's plain-HTTP answers against nginx; see run_bench.py for the cases and targets.
# Usage: bench/http/run_bench.sh [--short] [seconds per run] [runs]   (--short: 1 s, one run, no warm-up)
set -euo pipefail
. "$(dirname "$0")/../common.sh"
bench_build kova-service
warm=()
[ "$short" = 0 ] || { set -- 1 1; warm=(--no-warm-up); }
exec python3 "$top/bench/http/run_bench.py" --seconds "${1:-5}" --runs "${2:-5}" "${warm[@]+"${warm[@]}"}"
