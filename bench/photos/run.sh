#!/usr/bin/env bash
# Prints the photo library's figures of one run:
#  - capture times of 10,000 generated 1280x960 JPEGs (Exif in the first segment, warm cache):
#    the metadata stage on one thread against `exiftool -fast2 -DateTimeOriginal`, and 1,000
#    HEIC, PNG and MP4 files;
#  - one scope of 100,000 records: warm 1,000-item timeline pages at offsets 0, 50,000 and
#    99,000 against the same page as JSON from an indexed SQLite table, the first page after
#    one change against a bare std::sort of the same keys, and the scope's memory.
# Usage: bench/photos/run.sh [--short] [--work DIR] [--jpegs N] [--records N] [--rounds N]
#   (KOVA_BUILD_DIR: the build it joins; --short: 100 JPEGs, 10,000 records, 3 rounds)
# Needs: exiftool, heif-enc, ffmpeg; about 400 MiB of disk.
set -euo pipefail
. "$(dirname "$0")/../common.sh"
for tool in exiftool heif-enc ffmpeg; do
  command -v "$tool" >/dev/null || { echo "$tool missing (scripts/deps.sh installs it)" >&2; exit 2; }
done
bench_build photos_bench
[ "$short" = 0 ] || set -- --jpegs 100 --records 10000 --rounds 3 "$@"
exec "$build/bin/photos_bench" "$@"
