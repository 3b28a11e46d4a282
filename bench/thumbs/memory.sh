#!/usr/bin/env bash
# Builds and runs the thumbnail memory benchmark: the peak resident memory of thumbnails of a
# 65535 x 1800 grayscale PNG, one at a time and 6 and 12 at once at distinct sizes.
# Usage: bench/thumbs/memory.sh [--short]   (KOVA_BUILD_DIR: the build it joins, default build/)
set -euo pipefail
. "$(dirname "$0")/../common.sh"
bench_build thumbs_memory_bench
exec "$build/bin/thumbs_memory_bench" "$@"
