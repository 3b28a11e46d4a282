#!/usr/bin/env bash
# Builds and runs the thumbnail benchmark: 80 JPEG photos of 4000 x 3000 (--count),
# FileService::thumbnail at 320 px against vipsthumbnail (Debian libvips-tools).
# Usage: bench/thumbs/run.sh [--count N] [--edge PX] [--rounds N]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${KOVA_BENCH_BUILD:-${TMPDIR:-/tmp}/kova-thumbs-bench}"
command -v vipsthumbnail >/dev/null || { echo "vipsthumbnail missing: apt-get install libvips-tools" >&2; exit 2; }
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target thumbs_bench >/dev/null
exec "$build/thumbs_bench" "$@"
