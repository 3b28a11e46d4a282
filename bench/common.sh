# Sourced (without arguments) by every benchmark's run script, after `set -euo pipefail`:
#   . "$(dirname "$0")/../common.sh"
# Sets $top, $build (KOVA_BUILD_DIR, default build/) and $short: 1 when the script was given
# --short (removed from the script's arguments) or KOVA_BENCH_SHORT=1, for small inputs and one
# round; scripts/bench-short.sh runs every benchmark so. bench_build <targets...> builds
# targets of the main build, its output on stderr, and configures that build first when it
# does not carry the benchmarks yet.
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KOVA_BUILD_DIR:-$top/build}"
short="${KOVA_BENCH_SHORT:-0}"
[ "$short" = 1 ] || short=0
bench_args=()
for bench_arg in "$@"; do
  if [ "$bench_arg" = --short ]; then short=1; else bench_args+=("$bench_arg"); fi
done
set -- "${bench_args[@]+"${bench_args[@]}"}"
unset bench_arg bench_args
export KOVA_BENCH_SHORT="$short" KOVA_BUILD_DIR="$build"

bench_build() {
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${KOVA_BUILD_TYPE:-RelWithDebInfo}" \
      -DKOVA_BUILD_BENCH=ON >&2
  elif ! grep -qs '^KOVA_BUILD_BENCH:BOOL=ON$' "$build/CMakeCache.txt"; then
    cmake -S "$top" -B "$build" -DKOVA_BUILD_BENCH=ON >&2
  fi
  cmake --build "$build" --target "$@" >&2
}
