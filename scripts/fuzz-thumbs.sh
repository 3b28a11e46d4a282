#!/usr/bin/env bash
# Builds the thumbnailer's direct JPEG path as a fuzz target (libFuzzer with AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs it for a bounded time.
#   scripts/fuzz-thumbs.sh [seconds]      default 30, or KOVA_FUZZ_SECONDS
# The corpus grows in <build>/fuzz-thumbs/corpus between runs; a crash leaves its input in
# <build>/fuzz-thumbs/ and makes the script fail.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-${KOVA_FUZZ_SECONDS:-30}}"
work="${KOVA_BUILD_DIR:-$top/build}/fuzz-thumbs"
mkdir -p "$work/corpus"

# KOVA_FUZZ_STEP=build only builds the target, =run only runs the one built before.
if [ "${KOVA_FUZZ_STEP:-both}" != run ]; then
  clang++ -std=c++17 -g -O1 -fPIC -Wall -Wextra \
      -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
      $(pkg-config --cflags Qt5Gui) -I"$top" \
      "$top/tests/server/storage/fuzz/jpeg_reduced_fuzz.cpp" "$top/server/storage/jpeg_reduced.cpp" \
      "$top/server/storage/positional_io.cpp" "$top/server/storage/decode_budget.cpp" \
      "$top/server/storage/decode_work.cpp" "$top/common/member_turns.cpp" \
      $(pkg-config --libs Qt5Gui libjpeg) -o "$work/jpeg_reduced_fuzz"
fi
[ "${KOVA_FUZZ_STEP:-both}" != build ] || exit 0

# Seeds: small well-formed JPEGs of each kind the mutations start from.
"$work/jpeg_reduced_fuzz" --seeds "$work/corpus"
printf '"\\xff\\xd8"\n"\\xff\\xe1"\n"\\xff\\xe2"\n"\\xff\\xc0"\n"\\xff\\xc2"\n"\\xff\\xda"\n"Exif\\x00\\x00"\n"MM\\x00*"\n"II*\\x00"\n"ICC_PROFILE\\x00"\n"\\x01\\x12"\n' > "$work/jpeg.dict"

cd "$work"
"$work/jpeg_reduced_fuzz" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    -dict="$work/jpeg.dict" -print_final_stats=1 "$work/corpus"
