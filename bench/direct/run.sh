#!/usr/bin/env bash
# Builds and runs the direct path's benchmark (needs root for network namespaces).
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
build="${KOVA_BUILD_DIR:-$top/build}"
cmake --build "$build" --target direct_bench link_emulator portix-client
"$build/bin/direct_bench"
