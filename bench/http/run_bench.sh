#!/usr/bin/env bash
# Serves the same files from kova-service's static front end and from nginx (one worker) on
# loopback and measures both with wrk in one run:
#   - 4 KiB files, keep-alive, 64 connections
#   - one 256 MiB file, one connection
# Prints requests/s and MB/s of both and the ratio ours/nginx.
# Usage: bench/http/run_bench.sh [seconds per run]   (KOVA_BUILD_DIR selects the build, default build/)
# Needs: wrk, nginx (Debian packages of the same names), python3, a built kova-service.
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
build="${KOVA_BUILD_DIR:-$top/build}"
service="$build/bin/kova-service"
seconds="${1:-10}"

for tool in wrk nginx python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (apt-get install $tool)" >&2; exit 1; }
done
[ -x "$service" ] || { echo "missing: $service (build it first)" >&2; exit 1; }

work="$(mktemp -d /tmp/kova-http-bench-XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The files: 100 small ones and one large one, the same folder for both servers.
mkdir -p "$work/web/bench" "$work/data" "$work/drive"
for i in $(seq -f '%03g' 0 99); do head -c 3072 /dev/urandom | base64 -w0 >"$work/web/bench/small-$i.txt"; done
head -c $((256 * 1024 * 1024)) /dev/zero >"$work/web/bench/big.bin"
chmod -R a+rX "$work"

kova_port="$(free_port)"
nginx_port="$(free_port)"

cat >"$work/data/lumo.json" <<JSON
{ "bindAddress": "127.0.0.1", "httpPort": $kova_port, "httpLanPort": 0,
  "tls": { "enabled": false }, "webdav": { "enabled": false, "port": 0 } }
JSON
KOVA_SYSTEM_DRIVE="$work/drive" "$service" --console --data-root "$work/data" --web-root "$work/web" \
  >"$work/kova.log" 2>&1 &
pids+=($!)

cat >"$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000000;
  default_type text/plain;
  server { listen 127.0.0.1:$nginx_port; root $work/web; }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" &
pids+=($!)

wait_port() {
  for _ in $(seq 1 100); do
    if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$1),0.2)" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}
wait_port "$kova_port" || { cat "$work/kova.log" >&2; exit 1; }
wait_port "$nginx_port" || { cat "$work/nginx-error.log" >&2; exit 1; }

# Each request cycles over the small files; the summary line is machine-readable.
cat >"$work/small.lua" <<'LUA'
local i = 0
request = function()
  i = (i + 1) % 100
  return wrk.format("GET", string.format("/bench/small-%03d.txt", i))
end
LUA
cat >"$work/report.lua" <<'LUA'
done = function(summary, latency, requests)
  local s = summary.duration / 1e6
  local e = summary.errors
  io.write(string.format("RESULT %.1f %.2f %d\n", summary.requests / s, summary.bytes / s / 1e6,
                         e.connect + e.read + e.write + e.status + e.timeout))
end
LUA
cat "$work/small.lua" "$work/report.lua" >"$work/small-report.lua"

measure() { # url threads connections duration script -> "req/s MB/s errors"
  wrk -t"$2" -c"$3" -d"$4"s -H "Connection: keep-alive" -s "$5" "$1" | awk '/^RESULT/ {print $2, $3, $4}'
}

run_case() { # name path threads connections script
  local ours theirs
  measure "http://127.0.0.1:$kova_port$2" "$3" "$4" 2 "$5" >/dev/null   # warm-up
  measure "http://127.0.0.1:$nginx_port$2" "$3" "$4" 2 "$5" >/dev/null
  ours="$(measure "http://127.0.0.1:$kova_port$2" "$3" "$4" "$seconds" "$5")"
  theirs="$(measure "http://127.0.0.1:$nginx_port$2" "$3" "$4" "$seconds" "$5")"
  echo "$1 $ours $theirs"
}

{
  run_case small /bench/small-000.txt 2 64 "$work/small-report.lua"
  run_case large /bench/big.bin 1 1 "$work/report.lua"
} | awk '
  BEGIN { printf "%-28s %14s %12s %8s\n", "case", "requests/s", "MB/s", "errors" }
  {
    printf "%-28s %14.1f %12.2f %8d\n", $1 " kova-service", $2, $3, $4
    printf "%-28s %14.1f %12.2f %8d\n", $1 " nginx", $5, $6, $7
    if ($1 == "small") { r = $2 / $5; printf "%-28s %14.2f   (target >= 0.70: %s)\n", "small ratio req/s", r, ((r >= 0.7) ? "met" : "MISSED") }
    else { r = $3 / $6; printf "%-28s %27.2f   (target >= 1.00: %s)\n", "large ratio MB/s", r, ((r >= 1.0) ? "met" : "MISSED") }
  }'
