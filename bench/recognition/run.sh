#!/usr/bin/env bash
# Prints the recognition figures of one run:
#  - 200 generated 1280x960 pictures with 4 faces each, models of the real shapes (random
#    convolutions, planted detector scores): the per-photo work of a pass in process
#    (decode, scene, detect, embed, assign) as photos/s and faces/s;
#  - 20 of them in isolated mode, and one worker round trip;
#  - the peer: ONNX Runtime's Node API (npm onnxruntime-node@1.30.0, installed once with
#    --ignore-scripts into a cache outside the checkout) on the same files as raw RGB, and a fresh node
#    loading runtime and model to run once; then the ratios.
# Usage: bench/recognition/run.sh [--short] [--photos N] [--isolated N] [--work DIR]
#   (--short: 4 photos in process, 2 isolated)
#   (KOVA_BUILD_DIR: the build it joins and whose kova-service runs the workers)
# Needs: python3-onnx, node and npm.
set -euo pipefail
. "$(dirname "$0")/../common.sh"
here="$top/bench/recognition"
node="${XDG_CACHE_HOME:-$HOME/.cache}/kova/bench-onnxruntime-node-1.30.0"
if [ ! -d "$node/node_modules/onnxruntime-node" ]; then
  mkdir -p "$node"
  (cd "$node" && npm install --no-audit --no-fund --loglevel=error --no-save --ignore-scripts onnxruntime-node@1.30.0 >&2)
fi
bench_build recognition_bench kova-service
[ "$short" = 0 ] || set -- --photos 4 --isolated 2 "$@"
exec "$build/bin/recognition_bench" --service "$build/bin/kova-service" --node-modules "$node/node_modules" \
  --work "$build/bench/recognition/work" "$@"
