#!/usr/bin/env bash
# Serves the same files over TLS from kova-service (its own self-signed certificate) and from
# nginx (one worker, the same certificate and key, no session resumption) on loopback and
# measures both with wrk in one run:
#   - new TLS connections per second: one small GET per connection, 16 connections
#   - one 256 MiB file over one connection
# Prints both and the ratios ours/nginx.
# Usage: bench/tls/run_bench.sh [seconds per run]   (KOVA_BUILD_DIR selects the build, default build/)
# Needs: wrk, nginx (Debian packages of the same names), python3, a built kova-service.
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
seconds="${1:-10}"

for tool in wrk nginx python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (apt-get install $tool)" >&2; exit 1; }
done
. "$top/bench/loopback_servers.sh" kova-tls-bench

mkdir -p "$work/web/bench" "$work/data" "$work/drive"
head -c 512 /dev/urandom | base64 -w0 >"$work/web/bench/small.txt"
head -c $((256 * 1024 * 1024)) /dev/zero >"$work/web/bench/big.bin"
chmod -R a+rX "$work"

kova_port="$(free_port)"
nginx_port="$(free_port)"

# TLS on (the default): the first start makes the certificate nginx then uses too.
cat >"$work/data/lumo.json" <<JSON
{ "bindAddress": "127.0.0.1", "httpPort": $kova_port, "httpLanPort": 0, "webdav": { "enabled": false, "port": 0 } }
JSON
KOVA_SYSTEM_DRIVE="$work/drive" "$service" --console --data-root "$work/data" --web-root "$work/web" \
  >"$work/kova.log" 2>&1 &
pids+=($!)
wait_port "$kova_port" || { cat "$work/kova.log" >&2; exit 1; }
grep -q "HTTPS server listening" "$work/kova.log" || { echo "kova-service did not start HTTPS" >&2; cat "$work/kova.log" >&2; exit 1; }

cat >"$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 100000000;
  default_type text/plain;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/data/certs/server.crt;
    ssl_certificate_key $work/data/certs/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache off;
    ssl_session_tickets off;
    root $work/web;
  }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" &
pids+=($!)
wait_port "$nginx_port" || { cat "$work/nginx-error.log" >&2; exit 1; }

cat >"$work/report.lua" <<'LUA'
done = function(summary, latency, requests)
  local s = summary.duration / 1e6
  local e = summary.errors
  io.write(string.format("RESULT %.1f %.2f %d\n", summary.requests / s, summary.bytes / s / 1e6,
                         e.connect + e.read + e.write + e.status + e.timeout))
end
LUA

measure() { # url threads connections duration header -> "req/s MB/s errors"
  wrk -t"$2" -c"$3" -d"$4"s -H "$5" -s "$work/report.lua" "$1" | awk '/^RESULT/ {print $2, $3, $4}'
}

run_case() { # name path threads connections header
  local ours theirs
  measure "https://127.0.0.1:$kova_port$2" "$3" "$4" 2 "$5" >/dev/null   # warm-up
  measure "https://127.0.0.1:$nginx_port$2" "$3" "$4" 2 "$5" >/dev/null
  ours="$(measure "https://127.0.0.1:$kova_port$2" "$3" "$4" "$seconds" "$5")"
  theirs="$(measure "https://127.0.0.1:$nginx_port$2" "$3" "$4" "$seconds" "$5")"
  echo "$1 $ours $theirs"
}

{
  # "Connection: close" ends every connection after its one answer: each request is a new handshake.
  run_case handshakes /bench/small.txt 4 16 "Connection: close"
  run_case large /bench/big.bin 1 1 "Connection: keep-alive"
} | awk '
  BEGIN { printf "%-28s %14s %12s %8s\n", "case", "requests/s", "MB/s", "errors" }
  {
    printf "%-28s %14.1f %12.2f %8d\n", $1 " kova-service", $2, $3, $4
    printf "%-28s %14.1f %12.2f %8d\n", $1 " nginx", $5, $6, $7
    if ($1 == "handshakes") { r = $2 / $5; printf "%-28s %14.2f   (target >= 0.90: %s)\n", "handshake ratio", r, ((r >= 0.9) ? "met" : "MISSED") }
    else { r = $3 / $6; printf "%-28s %27.2f   (target >= 0.80: %s)\n", "large ratio MB/s", r, ((r >= 0.8) ? "met" : "MISSED") }
  }'
