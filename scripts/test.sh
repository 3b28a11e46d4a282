#!/usr/bin/env bash
# Installs everything missing (run-time and test packages), builds everything, and runs every test.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/deps.sh" test
"$top/scripts/build.sh"
build="${KOVA_BUILD_DIR:-$top/build}"
cd "$build"
# Tests make their own temporary system drives and data directories; keep them off the
# real ones (scripts/run.sh exports both for the programs it starts).
export KOVA_SYSTEM_DRIVE="${KOVA_SYSTEM_DRIVE:-$build/test-system-drive}"
unset KOVA_DATA_ROOT
# Services the tests start keep SMB in machine.json; the Samba tests start smbd on ports of their own.
export KOVA_SMB_BACKEND="${KOVA_SMB_BACKEND:-off}"
ctest --output-on-failure -j "$(nproc)" "$@"

# --- Benchmarks (built above with everything else) --------------------------------------------
# Each runs once on small inputs; one that no longer builds or runs fails the test command.
# Their figures are printed, never judged here.
KOVA_BUILD_DIR="$build" "$top/scripts/bench-short.sh"

# --- Sanitizers (a build of their own for each) -----------------------------------------------
# The sync answers, their memo and the delta reader are built and deflated on threads: their
# tests and the sync endpoints run under AddressSanitizer (a list freed twice or read after it
# went), the unit tests also under ThreadSanitizer (two threads at one list without a lock).
"$top/scripts/sanitize-sync.sh" address thread

# --- Fuzzing (separate from ctest) -----------------------------------------------------------
# The parsers of untrusted bytes run under libFuzzer with sanitizers for a bounded time
# each (KOVA_FUZZ_SECONDS, default 30); a crash fails the test command.
fuzz_seconds="${KOVA_FUZZ_SECONDS:-30}"
"$top/tests/server/http/fuzz/run_head_fuzz.sh" "$build/fuzz/http-head" "$fuzz_seconds"
KOVA_BUILD_DIR="$build" "$top/scripts/fuzz-lmsd.sh" "$fuzz_seconds"
KOVA_BUILD_DIR="$build" "$top/scripts/fuzz-thumbs.sh" "$fuzz_seconds"
KOVA_BUILD_DIR="$build" "$top/scripts/fuzz-relay.sh" "$fuzz_seconds"
KOVA_BUILD_DIR="$build" "$top/scripts/fuzz-dav.sh" "$fuzz_seconds"
KOVA_BUILD_DIR="$build" "$top/scripts/fuzz-photos.sh" "$fuzz_seconds"
KOVA_BUILD_DIR="$build" "$top/scripts/fuzz-direct.sh" "$fuzz_seconds"
