#!/usr/bin/env bash
# Builds the request-head fuzz target with clang (libFuzzer, address and undefined-behaviour
# sanitizers) and runs it for a bounded time. Usage: run_head_fuzz.sh <work folder> [seconds]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../../../.." && pwd)"
work="${1:?work folder}"
seconds="${2:-30}"
mkdir -p "$work/corpus"
cp -n "$here"/seeds/* "$work/corpus/" 2>/dev/null || true

# KOVA_FUZZ_STEP=build only builds the target, =run only runs the one built before.
if [ "${KOVA_FUZZ_STEP:-both}" != run ]; then
  clang++ -std=c++17 -g -O1 -fPIC -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$top" $(pkg-config --cflags Qt5Core Qt5Network) \
    "$here/http_head_fuzz.cpp" "$top/server/http/http_parser.cpp" "$top/server/http/http_request.cpp" \
    "$top/common/kept_bytes_text.cpp" \
    $(pkg-config --libs Qt5Core Qt5Network) -o "$work/http_head_fuzz"
fi
[ "${KOVA_FUZZ_STEP:-both}" != build ] || exit 0

cd "$work"
if ./http_head_fuzz -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
     -print_final_stats=1 corpus >fuzz.log 2>&1; then
  echo "http head fuzz: $(grep -m1 -o 'Done [0-9]* runs in [0-9]* second(s)' fuzz.log), no crash"
else
  tail -n 60 fuzz.log
  echo "http head fuzz: FAILED (reproducer and log in $work)" >&2
  exit 1
fi
