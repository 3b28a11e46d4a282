#!/usr/bin/env bash
# Brings a 1 GiB file with 1% of its 64 KiB blocks changed at scattered places up to date, once
# through kova-service (signature, LMSD delta built by the test client, streamed upload) with
# its signature cache cold and warm, and with rsync --no-whole-file against an rsync daemon,
# plainly and with --fsync (the daemon then flushes the file before the swap, as the service
# does), all on loopback in one run. Prints bytes sent, wall time and the ratios ours/rsync.
# Run as root with xfsprogs installed, it repeats the comparison with both servers' files on an
# XFS loop image with reflink; otherwise it says why that case is skipped.
# Usage: bench/sync/run.sh [--size-mib N] [--percent P] [--rounds N] [--work DIR]
#   KOVA_BUILD_DIR selects the build holding bin/kova-service (default build/).
# Needs: rsync, a built kova-service, Qt5, OpenSSL and zlib headers; about 4 GiB of free disk
# (for the XFS case a sparse image of four times the file size more).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../.." && pwd)"
service="${KOVA_BUILD_DIR:-$top/build}/bin/kova-service"
# One build folder per checkout: CMake refuses a folder configured from another source tree.
build="${KOVA_BENCH_BUILD:-${TMPDIR:-/tmp}/kova-sync-bench-$(printf %s "$top" | md5sum | cut -c1-8)}"
command -v rsync >/dev/null || { echo "rsync missing: apt-get install rsync" >&2; exit 2; }
[ -x "$service" ] || { echo "missing: $service (build it first)" >&2; exit 2; }
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target sync_bench >/dev/null
exec "$build/sync_bench" --service "$service" "$@"
