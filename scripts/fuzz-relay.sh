#!/usr/bin/env bash
# Builds the relay client's frame-reader fuzz target with clang and libFuzzer (address
# and undefined-behaviour sanitizers) and runs it for a bounded time.
#   scripts/fuzz-relay.sh [seconds]      default 30
# The corpus lives in ${KOVA_BUILD_DIR:-build}/fuzz/relay-frames and grows across runs.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${KOVA_BUILD_DIR:-$top/build}/fuzz"
seconds="${1:-30}"
mkdir -p "$build/relay-frames"

# KOVA_FUZZ_STEP=build only builds the target, =run only runs the one built before.
if [ "${KOVA_FUZZ_STEP:-both}" != run ]; then
  sources=(
    "$top/tests/relay/tunnel/fuzz/frame_reader_fuzz.cpp"
    "$top"/relay/tunnel/{frame,receive_buffer,tunnel,stream,relay_session,socket_util,client_log,client_config,json_scan,stop_flags,direct_path_hooks}.cpp
    "$top/platform/system_drive.cpp"
  )
  clang++ -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$top" "${sources[@]}" -o "$build/relay_frame_fuzz" -pthread -ldl
fi
[ "${KOVA_FUZZ_STEP:-both}" != build ] || exit 0

# Seeds: a PING, an OPEN with DATA and WINDOW, and a frame with a wrong magic.
seed() { printf "$2" > "$build/relay-frames/seed-$1"; }
if [ -z "$(ls -A "$build/relay-frames")" ]; then
  seed ping '\xa5\xd1\x06\x00\x00\x00\x00\x00\x00'
  seed stream '\xa5\xd1\x01\x05\x00\x00\x00\x00\x00\xa5\xd1\x02\x05\x00\x00\x00\x03\x00abc\xa5\xd1\x05\x05\x00\x00\x00\x04\x00\x00\x80\x00\x00'
  seed key '\xa5\xd1\x09\x00\x00\x00\x00\x03\x00key\xa5\xd1\x0a\x00\x00\x00\x00\x04\x00[::]'
  seed bad '\xd1\xa5\x02\x01\x00\x00\x00\x01\x40'
fi

# Stdout carries the client's INFO lines; keep them out of the fuzzer's output.
"$build/relay_frame_fuzz" -max_total_time="$seconds" -max_len=65536 -close_fd_mask=1 \
  -print_final_stats=1 "$build/relay-frames"
