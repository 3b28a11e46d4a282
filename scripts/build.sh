#!/usr/bin/env bash
# Configures and builds everything into ${KOVA_BUILD_DIR:-build}.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${KOVA_BUILD_DIR:-$top/build}"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${KOVA_BUILD_TYPE:-RelWithDebInfo}" >/dev/null
cmake --build "$build" -j "$(nproc)"
