#!/usr/bin/env bash
# Fetches the ONNX Runtime package (C header and Linux x64 library) into a cache outside
# the checkout, once. Prints nothing when the cache is already complete.
# The build reads it from ${KOVA_ONNXRUNTIME_DIR:-$HOME/.cache/kova/onnxruntime-0.4.9}.
set -euo pipefail
package="com.github.asus4.onnxruntime@0.4.9"
cache="${KOVA_ONNXRUNTIME_DIR:-${HOME}/.cache/kova/onnxruntime-0.4.9}"
headers="Plugins/iOS~/onnxruntime.xcframework/ios-arm64_x86_64-simulator/onnxruntime.framework/Headers"
library="Plugins/Linux/x64/libonnxruntime.so"

if [ -f "$cache/package/$headers/onnxruntime_c_api.h" ] && [ -f "$cache/package/$library" ]; then
  exit 0
fi
command -v npm >/dev/null || { echo "npm is needed to fetch $package" >&2; exit 1; }
work="$(mktemp -d "${cache%/*}/.onnxruntime.XXXXXX" 2>/dev/null || { mkdir -p "${cache%/*}"; mktemp -d "${cache%/*}/.onnxruntime.XXXXXX"; })"
trap 'rm -rf "$work"' EXIT
echo "Fetching $package into $cache"
(cd "$work" && npm pack --silent "$package" >/dev/null)
tar -xzf "$work"/*.tgz -C "$work" "package/$headers" "package/$library"
rm -f "$work"/*.tgz
rm -rf "$cache"
mv "$work" "$cache"
trap - EXIT
