#!/usr/bin/env bash
# Serves one tree from kova-service's WebDAV and from `rclone serve webdav` on loopback in the
# same run, and the same small files from a custom site and from nginx (one worker, no
# keep-alive):
#   - PROPFIND Depth 1 of a folder of 1,000 files, a new connection per request (requests/s)
#   - GET of a 256 MiB file and PUT of a 60 MiB file with curl (MB/s, median of 5)
#   - site: 4 KiB files, one request per connection, wrk (requests/s)
# then runs flood_answers.py: a normal WebDAV client's answers under trickling PROPFIND bodies
# from one and from many addresses, and the memory under 31 XML bodies of 30 MiB.
# Usage: bench/webdav/run_bench.sh [--short] [seconds per rate run]   (KOVA_BUILD_DIR selects the build)
#   --short: rate runs of 1 s without warm-up, GET of 16 MiB and PUT of 8 MiB once each.
# Needs: curl, rclone, nginx, wrk, python3 (Debian packages).
set -euo pipefail
. "$(dirname "$0")/../common.sh"
here="$top/bench/webdav"
seconds="${1:-10}"
get_mib=256 put_mib=60 repeats=5 warm=2
[ "$short" = 0 ] || { seconds=1; get_mib=16; put_mib=8; repeats=1; warm=0; }

for tool in curl rclone nginx wrk python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
bench_build kova-service
. "$top/bench/loopback_servers.sh" kova-webdav-bench

# One tree for both WebDAV servers: the public share of our storage root.
storage="$work/storage"
tree="$storage/public/bench"
mkdir -p "$tree/list" "$storage/www/site" "$work/data" "$work/drive" "$work/upload"
for i in $(seq -f '%04g' 1 1000); do printf 'file %s\n' "$i" >"$tree/list/file-$i.txt"; done
head -c $((get_mib * 1024 * 1024)) /dev/urandom >"$tree/big.bin"
head -c $((put_mib * 1024 * 1024)) /dev/urandom >"$work/upload/put.bin"
for i in $(seq -f '%03g' 0 99); do head -c 3072 /dev/urandom | base64 -w0 >"$storage/www/site/small-$i.txt"; done
chmod -R a+rX "$work"

dav_port="$(free_port)"; api_port="$(free_port)"; site_port="$(free_port)"
rclone_port="$(free_port)"; nginx_port="$(free_port)"

cat >"$work/data/lumo.json" <<JSON
{ "bindAddress": "127.0.0.1", "httpPort": $api_port, "httpLanPort": 0, "storageRoot": "$storage",
  "tls": { "enabled": false }, "webdav": { "port": $dav_port, "forceHttps": false },
  "httpSites": [ { "id": "bench", "port": $site_port, "root": "www/site" } ] }
JSON
KOVA_SYSTEM_DRIVE="$work/drive" "$service" --console --data-root "$work/data" >"$work/kova.log" 2>&1 &
pids+=($!)
rclone serve webdav "$storage/public" --addr "127.0.0.1:$rclone_port" --user admin --pass maple735 \
  >"$work/rclone.log" 2>&1 &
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
  keepalive_timeout 0;
  default_type text/plain;
  server { listen 127.0.0.1:$nginx_port; root $storage/www/site; }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" &
pids+=($!)
for port in "$dav_port" "$rclone_port" "$site_port" "$nginx_port"; do
  wait_port "$port" || { cat "$work/kova.log" "$work/rclone.log" >&2; exit 1; }
done

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
curl_speed() { # what (download|upload) -> MB/s of one run; the rest of the arguments go to curl
  local what="$1"; shift
  curl -fsS -o /dev/null -u admin:maple735 -w "%{speed_$what}" "$@" | awk '{ printf "%.1f\n", $1 / 1e6 }'
}
get_mbs() { for _ in $(seq "$repeats"); do curl_speed download "$1"; done | median; }
put_mbs() { for _ in $(seq "$repeats"); do curl_speed upload -T "$work/upload/put.bin" "$1"; done | median; }

ours_dav="http://127.0.0.1:$dav_port/dav/public"
theirs_dav="http://127.0.0.1:$rclone_port"

if [ "$warm" -gt 0 ]; then
  python3 "$here/propfind_rate.py" "$dav_port" /dav/public/bench/list/ admin maple735 "$warm" >/dev/null
  python3 "$here/propfind_rate.py" "$rclone_port" /bench/list/ admin maple735 "$warm" >/dev/null
fi
read -r ours_pf ours_pf_bytes < <(python3 "$here/propfind_rate.py" "$dav_port" /dav/public/bench/list/ admin maple735 "$seconds")
read -r theirs_pf theirs_pf_bytes < <(python3 "$here/propfind_rate.py" "$rclone_port" /bench/list/ admin maple735 "$seconds")
ours_get="$(get_mbs "$ours_dav/bench/big.bin")"
theirs_get="$(get_mbs "$theirs_dav/bench/big.bin")"
ours_put="$(put_mbs "$ours_dav/bench/put.bin")"
theirs_put="$(put_mbs "$theirs_dav/bench/put-rclone.bin")"

cat >"$work/sites.lua" <<'LUA'
local i = 0
request = function()
  i = (i + 1) % 100
  return wrk.format("GET", string.format("/small-%03d.txt", i))
end
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %.1f %d\n", summary.requests / (summary.duration / 1e6),
                         e.connect + e.read + e.write + e.status + e.timeout))
end
LUA
site_rate() { wrk -t2 -c32 -d"$2"s -H "Connection: close" -s "$work/sites.lua" "$1" | awk '/^RESULT/ { print $2, $3 }'; }
if [ "$warm" -gt 0 ]; then
  site_rate "http://127.0.0.1:$site_port/" "$warm" >/dev/null
  site_rate "http://127.0.0.1:$nginx_port/" "$warm" >/dev/null
fi
read -r ours_site ours_site_errors < <(site_rate "http://127.0.0.1:$site_port/" "$seconds")
read -r theirs_site theirs_site_errors < <(site_rate "http://127.0.0.1:$nginx_port/" "$seconds")

verdict() { awk -v r="$1" -v t="$2" 'BEGIN { printf "%.2f (target >= %.2f: %s)", r, t, (r >= t) ? "met" : "MISSED" }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { print (b > 0) ? a / b : 0 }'; }
printf '%-34s %12s %12s  %s\n' case kova other "ratio"
printf '%-34s %12s %12s  %s\n' "PROPFIND 1000 files (req/s)" "$ours_pf" "$theirs_pf" "$(verdict "$(ratio "$ours_pf" "$theirs_pf")" 2.0)"
printf '%-34s %12s %12s  %s\n' "GET $get_mib MiB (MB/s, median of $repeats)" "$ours_get" "$theirs_get" "$(verdict "$(ratio "$ours_get" "$theirs_get")" 1.0)"
printf '%-34s %12s %12s  %s\n' "PUT $put_mib MiB (MB/s, median of $repeats)" "$ours_put" "$theirs_put" "$(verdict "$(ratio "$ours_put" "$theirs_put")" 0.8)"
printf '%-34s %12s %12s  %s\n' "site 4 KiB, no keep-alive (req/s)" "$ours_site" "$theirs_site" "$(verdict "$(ratio "$ours_site" "$theirs_site")" 0.7)"
echo "(other: rclone serve webdav for WebDAV, nginx for the site; PROPFIND answers $ours_pf_bytes / $theirs_pf_bytes bytes; site errors $ours_site_errors / $theirs_site_errors)"
# Every case must have measured something: a failed request or run shows as 0 or nothing.
for value in "$ours_pf" "$theirs_pf" "$ours_get" "$theirs_get" "$ours_put" "$theirs_put" "$ours_site" "$theirs_site"; do
  awk -v v="$value" 'BEGIN { exit !(v + 0 > 0) }' || {
    echo "webdav bench: a case measured nothing; kova-service's log ends:" >&2; tail -n 40 "$work/kova.log" >&2; exit 1; }
done

python3 "$here/flood_answers.py" $([ "$short" = 0 ] || echo --short) --service "$service"
