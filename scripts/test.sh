#!/usr/bin/env bash
# Installs everything missing (run-time and test packages), builds everything, and runs every test:
# the suite, the benchmarks' short runs, the sanitizer builds' tests and the fuzzers.
# At its end (also when a stage fails) it prints how long each stage took.
# Any arguments go to ctest.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${KOVA_BUILD_DIR:-$top/build}"
# shellcheck source=scripts/stage_clock.sh
. "$top/scripts/stage_clock.sh"
trap stage_report EXIT

stage deps "$top/scripts/deps.sh" test
# The cache serves any checkout of the tree, wherever it lies.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$top}" CCACHE_NOHASHDIR=1
stage build "$top/scripts/build.sh"

# --- Built beside the suite, at the lowest priority ------------------------------------------
# The sanitizer trees and the fuzz targets are compiled while the suite runs, under nice 19:
# they take only the processor time the tests leave idle, so the tests see no busier a machine
# than a few waiting compilers. Their tests and the fuzzing itself run after the benchmarks.
sanitize_log="$build/sanitize-build.log"
fuzz_log="$build/fuzz-build.log"
setsid nice -n 19 "$top/scripts/sanitize-sync.sh" --build address thread >"$sanitize_log" 2>&1 &
sanitize_build=$!
KOVA_BUILD_DIR="$build" setsid nice -n 19 "$top/scripts/fuzz-all.sh" --build >"$fuzz_log" 2>&1 &
fuzz_build=$!
# A stop midway (a failed stage, Ctrl-C) takes the background builds with it (each leads a
# process group of its own through setsid).
trap 'kill -- "-$sanitize_build" "-$fuzz_build" 2>/dev/null || true; stage_report' EXIT

# Tests make their own temporary system drives and data directories; keep them off the
# real ones (scripts/run.sh exports both for the programs it starts).
export KOVA_SYSTEM_DRIVE="${KOVA_SYSTEM_DRIVE:-$build/test-system-drive}"
unset KOVA_DATA_ROOT
# Services the tests start keep SMB in machine.json; the Samba tests start smbd on ports of their own.
export KOVA_SMB_BACKEND="${KOVA_SMB_BACKEND:-off}"
cd "$build"
stage suite ctest --output-on-failure -j "$(nproc)" "$@"
cd "$top"

# The tests are done: what is left of the background compiles takes its full share now, beside
# the benchmarks (whose figures are read, never judged). At nice 19 beside another program's load
# (a busy CI machine) it would get almost none of the machine and hold the run up at its end.
renice -n 0 -g "$sanitize_build" "$fuzz_build" >/dev/null 2>&1 || true

# --- Benchmarks (built above with everything else) --------------------------------------------
# Each runs once on small inputs; one that no longer builds or runs fails the test command.
# Their figures are printed, never judged here.
KOVA_BUILD_DIR="$build" stage benchmarks "$top/scripts/bench-short.sh"

# --- Sanitizers (a build of their own for each) -----------------------------------------------
# The sync answers, their memo and the delta reader are built and deflated on threads: their
# tests and the sync endpoints run under AddressSanitizer (a list freed twice or read after it
# went), the unit tests also under ThreadSanitizer (two threads at one list without a lock).
stage sanitizer-build wait_for_build "$sanitize_build" "$sanitize_log"
stage fuzz-build wait_for_build "$fuzz_build" "$fuzz_log"

# --- Sanitizer tests and fuzzing, side by side --------------------------------------------------
# The parsers of untrusted bytes run under libFuzzer with sanitizers for a bounded time each
# (KOVA_FUZZ_SECONDS, default 30); a crash fails the test command. Each fuzzer is one process,
# so they run beside each other and beside the sanitized tests.
KOVA_BUILD_DIR="$build" stage sanitizer-tests-and-fuzzing run_side_by_side \
  "$top/scripts/sanitize-sync.sh --run address thread" \
  "$top/scripts/fuzz-all.sh --run"
