#!/usr/bin/env bash
# kova-service on loopback under a crowd larger than its 256 connections:
#   - wrk keep-alive with 256 and with 512 connections: good answers per second;
#   - 2000 idle sockets held open while a normal client asks once a second: answers it got;
#   - the service's resident memory before the bursts, right after them, and after the next
#     idle sweep (when the allocator has been asked to give memory back).
# Usage: bench/http/crowd_bench.sh [--short] [seconds per run]   (KOVA_BUILD_DIR selects the build, default build/)
#   --short: runs of 1 s, the idle crowd held as long and the sweep not waited for.
# Needs: wrk, python3.
set -euo pipefail
. "$(dirname "$0")/../common.sh"
service="$build/bin/kova-service"
seconds="${1:-10}"
idle_floor=12 # long enough for idle sockets to give way (5 s)
sweep_wait=12 # the next idle sweep runs within 10 s
[ "$short" = 0 ] || { seconds=1; idle_floor=1; sweep_wait=0; }

for tool in wrk python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (apt-get install $tool)" >&2; exit 1; }
done
bench_build kova-service
ulimit -n 8192

work="$(mktemp -d /tmp/kova-crowd-bench-XXXXXX)"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
mkdir -p "$work/web/bench" "$work/data" "$work/drive"
head -c 3072 /dev/urandom | base64 -w0 >"$work/web/bench/small.txt"
cat >"$work/data/lumo.json" <<JSON
{ "bindAddress": "127.0.0.1", "httpPort": $port, "httpLanPort": 0,
  "tls": { "enabled": false }, "webdav": { "enabled": false, "port": 0 } }
JSON
KOVA_SYSTEM_DRIVE="$work/drive" "$service" --console --data-root "$work/data" --web-root "$work/web" \
  >"$work/kova.log" 2>&1 &
pid=$!
up=0
for _ in $(seq 1 100); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1',$port),0.2)" 2>/dev/null && { up=1; break; }
  sleep 0.1
done
[ "$up" = 1 ] || { echo "kova-service did not start:" >&2; cat "$work/kova.log" >&2; exit 1; }

rss_mib() { awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$pid/status"; }

cat >"$work/report.lua" <<'LUA'
done = function(summary, latency, requests)
  local s = summary.duration / 1e6
  io.write(string.format("RESULT %.1f %d\n", (summary.requests - summary.errors.status) / s, summary.errors.status))
end
LUA
crowd() { # connections -> "good answers/s refused"
  wrk -t4 -c"$1" -d"$seconds"s -H "Connection: keep-alive" -s "$work/report.lua" \
    "http://127.0.0.1:$port/bench/small.txt" | awk '/^RESULT/ {print $2, $3}'
}

idle_crowd() { # a normal client among 2000 idle sockets -> "answered asked"
  python3 - "$port" "$seconds" "$idle_floor" <<'PY'
import socket, sys, time
port, seconds, floor = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
idle = []
for _ in range(2000):
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    idle.append(s)
answered = asked = 0
end = time.time() + max(seconds, floor)
while time.time() < end:
    asked += 1
    try:
        c = socket.create_connection(("127.0.0.1", port), 2)
        c.settimeout(2)
        c.sendall(b"GET /bench/small.txt HTTP/1.1\r\nHost: b\r\n\r\n")
        if c.recv(64).startswith(b"HTTP/1.1 200"):
            answered += 1
        c.close()
    except OSError:
        pass
    time.sleep(1)
print(answered, asked)
PY
}

rss_start="$(rss_mib)"
read -r good256 refused256 <<<"$(crowd 256)"
read -r good512 refused512 <<<"$(crowd 512)"
read -r answered asked <<<"$(idle_crowd)"
rss_burst="$(rss_mib)"
sleep "$sweep_wait"
rss_after="$(rss_mib)"

printf "%-44s %12s %10s\n" "case" "answers/s" "503s"
printf "%-44s %12s %10s\n" "wrk keep-alive, 256 connections" "$good256" "$refused256"
printf "%-44s %12s %10s\n" "wrk keep-alive, 512 connections" "$good512" "$refused512"
printf "%-44s %23s\n" "normal client among 2000 idle sockets" "$answered of $asked answered"
printf "%-44s %23s\n" "resident MiB: start / after bursts / swept" "$rss_start / $rss_burst / $rss_after"
# The bursts must have had answers: a run without any measured nothing. (How many of the normal
# client's questions among the idle crowd were answered is a figure, not checked.)
awk -v a="$good256" -v b="$good512" 'BEGIN { exit !(a > 0 && b > 0) }' || {
  echo "crowd_bench: a burst got no answers; kova-service's log ends:" >&2; tail -n 40 "$work/kova.log" >&2; exit 1; }
