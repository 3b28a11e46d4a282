#!/usr/bin/env bash
# Prints the photo library's figures of one run:
#  - capture times of 10,000 generated 1280x960 JPEGs (Exif in the first segment, warm cache):
#    the metadata stage on one thread against `exiftool -fast2 -DateTimeOriginal`, and 1,000
#    HEIC, PNG and MP4 files;
#  - one scope of 100,000 records: warm 1,000-item timeline pages at offsets 0, 50,000 and
#    99,000 against the same page as JSON from an indexed SQLite table, the first page after
#    one change against a bare std::sort of the same keys, and the scope's memory.
# Usage: bench/photos/run.sh [--work DIR] [--jpegs N]
# Needs: exiftool, heif-enc, ffmpeg, Qt5, libheif and SQLite headers; about 400 MiB of disk.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${KOVA_BENCH_BUILD:-${TMPDIR:-/tmp}/kova-photos-bench}"
for tool in exiftool heif-enc ffmpeg; do
  command -v "$tool" >/dev/null || { echo "$tool missing (scripts/deps.sh installs it)" >&2; exit 2; }
done
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target photos_bench >/dev/null
exec "$build/photos_bench" "$@"
