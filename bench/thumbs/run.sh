#!/usr/bin/env bash
# Builds and runs the thumbnail benchmark: 80 JPEG photos of 4000 x 3000 (--count),
# FileService::thumbnail at 320 px against vipsthumbnail (Debian libvips-tools).
# Usage: bench/thumbs/run.sh [--short] [--count N] [--edge PX] [--rounds N]
#   (KOVA_BUILD_DIR: the build it joins, default build/)
set -euo pipefail
. "$(dirname "$0")/../common.sh"
command -v vipsthumbnail >/dev/null || { echo "vipsthumbnail missing: apt-get install libvips-tools" >&2; exit 2; }
bench_build thumbs_bench
[ "$short" = 0 ] || set -- --count 3 --rounds 1 "$@"
exec "$build/bin/thumbs_bench" "$@"
