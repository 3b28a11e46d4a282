#!/usr/bin/env bash
# Configures and builds into ${KOVA_BUILD_DIR:-build}.
#   scripts/build.sh            everything: the programs, every test and benchmark
#   scripts/build.sh programs   only what running needs: the five programs (CMake target
#                               `programs`), without configuring tests when nothing has yet
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${KOVA_BUILD_DIR:-$top/build}"
what="${1:-all}"
options=(-DCMAKE_BUILD_TYPE="${KOVA_BUILD_TYPE:-RelWithDebInfo}")
case "$what" in
  all) options+=(-DKOVA_BUILD_TESTS=ON -DKOVA_BUILD_BENCH=ON) ;;
  # A build folder that already carries the tests keeps them; a fresh one gets none, so
  # running needs neither GoogleTest nor the test tools.
  programs) [ -f "$build/CMakeCache.txt" ] || options+=(-DKOVA_BUILD_TESTS=OFF) ;;
  *) echo "usage: $0 [programs]" >&2; exit 2 ;;
esac
cmake -S "$top" -B "$build" -G Ninja "${options[@]}" >/dev/null
if [ "$what" = programs ]; then
  cmake --build "$build" -j "$(nproc)" --target programs
else
  cmake --build "$build" -j "$(nproc)"
fi
