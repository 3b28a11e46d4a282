#!/usr/bin/env bash
# kova-service's TLS against nginx and rclone; see run_bench.py for the cases and targets.
# Usage: bench/tls/run_bench.sh [seconds per run] [rounds] [parallel clients]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec python3 "$here/run_bench.py" --seconds "${1:-5}" --rounds "${2:-5}" --clients "${3:-4}"
