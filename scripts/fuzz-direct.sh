#!/usr/bin/env bash
# Builds the direct path's input fuzz target with clang and libFuzzer (address and
# undefined-behaviour sanitizers) and runs it for a bounded time.
#   scripts/fuzz-direct.sh [seconds]      default 30
# The corpus lives in ${KOVA_BUILD_DIR:-build}/fuzz/direct-inputs and grows across runs.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${KOVA_BUILD_DIR:-$top/build}/fuzz"
seconds="${1:-30}"
mkdir -p "$build/direct-inputs"

# KOVA_FUZZ_STEP=build only builds the target, =run only runs the one built before.
if [ "${KOVA_FUZZ_STEP:-both}" != run ]; then
  clang++ -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$top" "$top/tests/relay/direct/fuzz/direct_input_fuzz.cpp" \
    "$top"/relay/direct/{crypto,wire,transport}.cpp "$top/relay/tunnel/json_scan.cpp" -o "$build/direct_input_fuzz" -pthread
fi
[ "${KOVA_FUZZ_STEP:-both}" != build ] || exit 0

# Seeds: a PEER frame with tokens, a HOLE text, a PROBE and a datagram header.
seed() { printf "$2" > "$build/direct-inputs/seed-$1"; }
if [ -z "$(ls -A "$build/direct-inputs")" ]; then
  seed peer '203.0.113.7 40000 abcdefgh lan=192.168.1.5:5000 inst=x\r\n'
  seed hole 'HOLE 0123456789abcdef 1 0123456789abcdef0123456789abcdef'
  seed probe 'PROBE\n'
  seed datagram 'P2P2\x01\x00\x20\x00\x00\x00\x00\x00\x01\x02\x03\x04\x05\x06\x07\x08\x01\x00\x00\x00\x09\x00\x00\x00\x00\x00\x00\x00abcdefghijklmnopqrstuvwxyz012345'
  seed ack '\x01\x00\x00\x10\x00\x02\x00\x10\x00\x00\x00\x20\x00\x00\x00\x30\x00\x00\x00\x40\x00\x00'
fi

"$build/direct_input_fuzz" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 "$build/direct-inputs"
