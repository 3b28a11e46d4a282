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

# --- Fuzzing (separate from ctest) -----------------------------------------------------------
# The request-head parser runs under libFuzzer + AddressSanitizer for a bounded time
# (KOVA_FUZZ_SECONDS, default 30); a crash fails the test command.
"$top/tests/server/http/fuzz/run_head_fuzz.sh" "$build/fuzz/http-head" "${KOVA_FUZZ_SECONDS:-30}"
