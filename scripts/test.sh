#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/deps.sh"
"$top/scripts/build.sh"
build="${KOVA_BUILD_DIR:-$top/build}"
cd "$build"
# Tests make their own temporary system drives; keep them off the real one.
export KOVA_SYSTEM_DRIVE="${KOVA_SYSTEM_DRIVE:-$build/test-system-drive}"
ctest --output-on-failure -j "$(nproc)" "$@"
