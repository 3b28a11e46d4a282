#!/usr/bin/env bash
# kova-service's plain-HTTP answers against nginx; see run_bench.py for the cases and targets.
# Usage: bench/http/run_bench.sh [seconds per run] [runs]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec python3 "$here/run_bench.py" --seconds "${1:-5}" --runs "${2:-5}"
