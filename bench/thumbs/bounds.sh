#!/usr/bin/env bash
# Builds and runs the thumbnail bounds benchmark: the peak resident memory of thumbnails of a
# progressive JPEG, a WebP, video posters and videos with huge frames, small files hiding huge
# pictures under another format's name, and a 6000 x 6000 HEIC, one and six at once, and the
# wait of an administrator's small thumbnail beside them; the peak of each still worker and
# ffmpeg (GNU time); two and three members' 61 MP progressive JPEGs with a fourth member's
# thumbnail, beside stress-ng --cpu <cores> when it is installed (apt-get install stress-ng).
# Usage: bench/thumbs/bounds.sh [--short]   (KOVA_BUILD_DIR: the build it joins, default build/)
set -euo pipefail
. "$(dirname "$0")/../common.sh"
command -v vips >/dev/null || { echo "vips missing: apt-get install libvips-tools" >&2; exit 2; }
command -v heif-enc >/dev/null || { echo "heif-enc missing: apt-get install libheif-examples" >&2; exit 2; }
bench_build thumbs_bounds_bench
exec "$build/bin/thumbs_bounds_bench" "$@"
