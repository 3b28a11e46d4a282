#!/usr/bin/env bash
# Installs what is missing, builds, and runs the core service in the foreground.
# Everything it writes stays inside the checkout, under local/.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/deps.sh"
"$top/scripts/build.sh"
build="${KOVA_BUILD_DIR:-$top/build}"
export KOVA_SYSTEM_DRIVE="$top/local/system-drive"
mkdir -p "$KOVA_SYSTEM_DRIVE" "$top/local/data"
exec "$build/bin/kova-service" --console --data-root "$top/local/data" --web-root "$top/web" "$@"
