#!/usr/bin/env bash
# Builds the capture-time readers' fuzz target (libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs it for a bounded time.
#   scripts/fuzz-photos.sh [seconds]      default 30, or KOVA_FUZZ_SECONDS
# The corpus grows in <build>/fuzz-photos/corpus between runs; a crash leaves its input in
# <build>/fuzz-photos/ and makes the script fail.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-${KOVA_FUZZ_SECONDS:-30}}"
work="${KOVA_BUILD_DIR:-$top/build}/fuzz-photos"
mkdir -p "$work/corpus"

# KOVA_FUZZ_STEP=build only builds the target, =run only runs the one built before.
if [ "${KOVA_FUZZ_STEP:-both}" != run ]; then
  clang++ -std=c++17 -g -O1 -fPIC -Wall -Wextra \
      -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
      $(pkg-config --cflags Qt5Core libheif) -I"$top" \
      "$top/tests/server/photos/fuzz/capture_fuzz.cpp" "$top/server/photos/capture_time.cpp" \
      "$top/server/photos/exif_time.cpp" "$top/server/photos/png_time.cpp" "$top/server/photos/mp4_header.cpp" \
      "$top/server/photos/photo_records.cpp" "$top/server/storage/picture_format.cpp" \
      $(pkg-config --libs Qt5Core libheif) -o "$work/capture_fuzz"
fi
[ "${KOVA_FUZZ_STEP:-both}" != build ] || exit 0

# Seeds: a JPEG with an Exif block, a PNG with eXIf, and an MP4 movie header.
tiff='II*\x00\x08\x00\x00\x00\x01\x00\x69\x87\x04\x00\x01\x00\x00\x00\x1a\x00\x00\x00\x00\x00\x00\x00\x01\x00\x03\x90\x02\x00\x14\x00\x00\x00\x2c\x00\x00\x00\x00\x00\x00\x002023:04:15 12:34:56\x00'
printf "\xff\xd8\xff\xe1\x00\x48Exif\x00\x00$tiff\xff\xd9" > "$work/corpus/seed-jpeg"
printf "\x89PNG\r\n\x1a\n\x00\x00\x00\x40eXIf$tiff\x00\x00\x00\x00\x00\x00\x00\x00IEND" > "$work/corpus/seed-png"
printf '\x00\x00\x00\x10ftypisom\x00\x00\x00\x00\x00\x00\x00\x34moov\x00\x00\x00\x2cmvhd\x00\x00\x00\x00\xe0\x6c\x4b\x00\xe0\x6c\x4b\x00\x00\x00\x02\x58\x00\x00\x17\x70\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00' > "$work/corpus/seed-mp4"
printf '"Exif\\x00\\x00"\n"MM\\x00*"\n"II*\\x00"\n"\\x87\\x69"\n"\\x90\\x03"\n"eXIf"\n"iTXt"\n"IDAT"\n"moov"\n"mvhd"\n"xmp:CreateDate>"\n' > "$work/photos.dict"

cd "$work"
"$work/capture_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -dict="$work/photos.dict" -print_final_stats=1 "$work/corpus"
