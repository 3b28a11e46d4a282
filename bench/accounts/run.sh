#!/usr/bin/env bash
# Sign-in benchmark (not part of the tests): one account signs in N times through the real
# kova-service, each time as a new device with 20,000-character name, platform and way in.
# Prints the sign-ins per minute, the size of terminals.json and its previous copy, the
# service's peak memory, the time of GET /api/terminals and of a restart with those files.
# Usage: bench/accounts/run.sh [--short] [--signins N]   (--short: 300 sign-ins)
#   (KOVA_BUILD_DIR: the build whose kova-service runs, default build/)
set -euo pipefail
. "$(dirname "$0")/../common.sh"
bench_build kova-service
[ "$short" = 0 ] || set -- --signins 300 "$@"
exec python3 "$top/bench/accounts/signin_bench.py" --service "$build/bin/kova-service" "$@"
