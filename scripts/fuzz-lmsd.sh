#!/usr/bin/env bash
# Builds the LMSD delta reader's fuzz target (libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs it for a bounded time.
#   scripts/fuzz-lmsd.sh [seconds]      default 30, or KOVA_FUZZ_SECONDS
# The corpus grows in <build>/fuzz-lmsd/corpus between runs; a crash leaves its input in
# <build>/fuzz-lmsd/ and makes the script fail.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-${KOVA_FUZZ_SECONDS:-30}}"
work="${KOVA_BUILD_DIR:-$top/build}/fuzz-lmsd"
mkdir -p "$work/corpus"

# KOVA_FUZZ_STEP=build only builds the target, =run only runs the one built before.
if [ "${KOVA_FUZZ_STEP:-both}" != run ]; then
  clang++ -std=c++17 -g -O1 -fPIC -Wall -Wextra \
      -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
      $(pkg-config --cflags Qt5Core) -I"$top" \
      "$top/tests/server/storage/fuzz/lmsd_fuzz.cpp" "$top/server/storage/lmsd_reader.cpp" "$top/server/storage/file_name_bytes.cpp" \
      "$top/server/storage/range_copy.cpp" "$top/server/storage/positional_io.cpp" -pthread \
      "$top/server/storage/crash_leftovers.cpp" "$top/server/storage/file_tree.cpp" "$top/server/storage/path_text.cpp" \
      "$top/server/storage/resolved_path.cpp" "$top/server/accounts/user_names.cpp" "$top/platform/system_drive.cpp" \
      "$top/common/atomic_file.cpp" "$top/common/logger.cpp" "$top/common/paths.cpp" "$top/common/utc_text.cpp" \
      "$top/common/storage_mark.cpp" "$top/common/storage_folders.cpp" "$top/server/storage/file_version.cpp" "$top/server/storage/file_write_turn.cpp" \
      "$top/server/storage/kept_aside_record.cpp" "$top/common/kept_bytes_text.cpp" \
      $(pkg-config --libs Qt5Core) -o "$work/lmsd_fuzz"
fi
[ "${KOVA_FUZZ_STEP:-both}" != build ] || exit 0

# Seeds: well-formed streams the mutations start from.
header() { printf 'LMSD\x01\x00\x00\x00\x00\x00\x00\x00'; printf "$1"; }
header '\x00\x00\x00\x00\x00\x00\x00\x00' > "$work/corpus/seed-empty"
{ header '\x0a\x00\x00\x00\x00\x00\x00\x00'
  printf '\x01\x04\x00\x00\x00\x00\x00\x00\x00wxyz'
  printf '\x00\x00\x00\x00\x00\x00\x00\x00\x00\x06\x00\x00\x00\x00\x00\x00\x00'; } > "$work/corpus/seed-mixed"
{ header '\x00\x10\x00\x00\x00\x00\x00\x00'
  printf '\x00\x10\x00\x00\x00\x00\x00\x00\x00\x00\x08\x00\x00\x00\x00\x00\x00'
  printf '\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x08\x00\x00\x00\x00\x00\x00'; } > "$work/corpus/seed-copies"
printf '"LMSD"\n"\\x00"\n"\\x01"\n"\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\x7f"\n' > "$work/lmsd.dict"

# A RAM-backed folder keeps the per-run fsync of the rebuilt file cheap.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    export TMPDIR=/dev/shm
fi
cd "$work"
"$work/lmsd_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -dict="$work/lmsd.dict" -print_final_stats=1 "$work/corpus"
