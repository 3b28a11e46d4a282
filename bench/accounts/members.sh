#!/usr/bin/env bash
# Members benchmark (not part of the tests): a household of 50 and one of 500 members made
# through the real kova-service's API; prints one more creation, GET /api/users (with a member's
# listing timed beside it) and a restart at each size, and how many times they grew.
# Usage: bench/accounts/members.sh [--short] [--small N] [--large N]   (--short: 20 and 100)
#   (KOVA_BUILD_DIR: the build whose kova-service runs, default build/)
set -euo pipefail
. "$(dirname "$0")/../common.sh"
bench_build kova-service
[ "$short" = 0 ] || set -- --small 20 --large 100 "$@"
exec python3 "$top/bench/accounts/members_bench.py" --service "$build/bin/kova-service" "$@"
