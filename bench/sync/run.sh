#!/usr/bin/env bash
# Brings a 1 GiB file with 1% of its 64 KiB blocks changed at scattered places up to date, once
# through kova-service (signature, LMSD delta built by the test client, streamed upload) with
# its signature cache cold and warm, and with rsync --no-whole-file against an rsync daemon,
# plainly and with --fsync (the daemon then flushes the file before the swap, as the service
# does), all on loopback in one run. Prints bytes sent, wall time and the ratios ours/rsync.
# Run as root with xfsprogs installed, it repeats the comparison with both servers' files on an
# XFS loop image with reflink; otherwise it says why that case is skipped.
# Usage: bench/sync/run.sh [--short] [--size-mib N] [--percent P] [--rounds N] [--work DIR]
#   KOVA_BUILD_DIR selects the build it joins and whose kova-service it drives (default build/).
# Needs: rsync; free disk of five times the file size (checked before it starts; the XFS case
# then needs three times the file size for its sparse image, else it is skipped).
set -euo pipefail
. "$(dirname "$0")/../common.sh"
command -v rsync >/dev/null || { echo "rsync missing: apt-get install rsync" >&2; exit 2; }
bench_build sync_bench kova-service
[ "$short" = 0 ] || set -- --size-mib 16 --rounds 1 "$@"
exec "$build/bin/sync_bench" --service "$build/bin/kova-service" "$@"
