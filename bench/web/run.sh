#!/usr/bin/env bash
# Front-end benchmarks (see run.mjs): Lighthouse scores, script weight before first paint and the
# photo timeline, against the build's kova-service and front end, in Chromium.
# Usage: bench/web/run.sh [--short] [--photos N] [--no-lighthouse]   (KOVA_BUILD_DIR: the build it uses)
# Needs: chromium, node and npm (Lighthouse and puppeteer-core come from bench/web's lock file).
set -euo pipefail
. "$(dirname "$0")/../common.sh"
here="$top/bench/web"
bench_build kova-service web_bundle
if [ ! -f "$here/node_modules/.package-lock.json" ] || [ "$here/package-lock.json" -nt "$here/node_modules/.package-lock.json" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error >&2)
fi
[ "$short" = 0 ] || set -- --short "$@"
export KOVA_SERVICE="$build/bin/kova-service" KOVA_WEB_ROOT="$build/web-root"
exec node "$here/run.mjs" "$@"
