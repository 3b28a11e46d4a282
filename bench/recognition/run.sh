#!/usr/bin/env bash
# Prints the recognition figures of one run:
#  - 200 generated 1280x960 pictures with 4 faces each, models of the real shapes (random
#    convolutions, planted detector scores): the per-photo work of a pass in process
#    (decode, scene, detect, embed, assign) as photos/s and faces/s;
#  - 20 of them in isolated mode, and one worker round trip;
#  - the peer: ONNX Runtime's Node API (npm onnxruntime-node@1.30.0, installed with
#    --ignore-scripts into the build folder) on the same files as raw RGB, and a fresh node
#    loading runtime and model to run once; then the ratios.
# Usage: bench/recognition/run.sh [--photos N] [--isolated N] [--work DIR]
# Needs: a built tree (scripts/build.sh), python3-onnx, node and npm.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../.." && pwd)"
build="${KOVA_BENCH_BUILD:-${TMPDIR:-/tmp}/kova-recognition-bench}"
service="${KOVA_BUILD_DIR:-$top/build}/bin/kova-service"
[ -x "$service" ] || { echo "build first: $service missing" >&2; exit 2; }
if [ ! -d "$build/node/node_modules/onnxruntime-node" ]; then
  mkdir -p "$build/node"
  (cd "$build/node" && npm install --silent --no-save --ignore-scripts onnxruntime-node@1.30.0 >/dev/null)
fi
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target recognition_bench >/dev/null
exec "$build/recognition_bench" --service "$service" --node-modules "$build/node/node_modules" --work "$build/work" "$@"
