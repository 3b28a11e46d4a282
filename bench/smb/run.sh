#!/usr/bin/env bash
# SMB throughput on loopback: smbclient put/get of one large file and of many small files
# against the core service's Samba backend and against a plain smbd with a minimal
# hand-written configuration on the same kind of folder. Usage: bench/smb/run.sh [build dir]
# SIZE_MB (default 1024) and SMALL (default 1000) change the workload.
set -euo pipefail
BUILD=${1:-build}
SIZE_MB=${SIZE_MB:-1024}
SMALL=${SMALL:-1000}
W=$(mktemp -d)
trap 'kill $SVC_PID 2>/dev/null || true; [ -n "${PLAIN_PID:-}" ] && kill $PLAIN_PID 2>/dev/null; sleep 1; rm -rf "$W"' EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

dd if=/dev/urandom of="$W/big.bin" bs=1M count="$SIZE_MB" status=none
mkdir -p "$W/small"; for i in $(seq 1 "$SMALL"); do head -c 4096 /dev/urandom > "$W/small/f$i"; done

# The core service with SMB on: the admin account writes to the built-in "public" share.
HTTP=$(free_port); SMB=$(free_port)
mkdir -p "$W/data"
cat > "$W/data/lumo.json" <<JSON
{"httpPort": $HTTP, "httpLanPort": 0, "tls": {"enabled": false}, "webdav": {"port": $(free_port)}, "smb": {"enabled": true, "port": $SMB}}
JSON
KOVA_SYSTEM_DRIVE="$W/drive" KOVA_SMB_ADDRESS=127.0.0.1 "$BUILD/bin/kova-service" --console --data-root "$W/data" > "$W/service.log" 2>&1 &
SVC_PID=$!
for _ in $(seq 1 100); do ss -ltn | grep -q ":$SMB " && break; sleep 0.2; done

# A plain smbd: the same binary, a minimal configuration, one writable share.
PLAIN=$(free_port); P="$W/plain"; mkdir -p "$P"/{lock,state,cache,private,pid,ncalrpc,log,share}
cat > "$P/smb.conf" <<CONF
[global]
  smb ports = $PLAIN
  interfaces = 127.0.0.1
  bind interfaces only = yes
  lock directory = $P/lock
  state directory = $P/state
  cache directory = $P/cache
  private dir = $P/private
  pid directory = $P/pid
  ncalrpc dir = $P/ncalrpc
  passdb backend = tdbsam:$P/private/passdb.tdb
  load printers = no
  disable spoolss = yes
  map to guest = Bad User
[plain]
  path = $P/share
  read only = no
  guest ok = yes
  force user = root
CONF
smbd --foreground --no-process-group -s "$P/smb.conf" -l "$P/log" > "$P/log/out" 2>&1 &
PLAIN_PID=$!
for _ in $(seq 1 100); do ss -ltn | grep -q ":$PLAIN " && break; sleep 0.2; done

rate() { # bytes seconds -> MB/s
  python3 -c "print(f'{$1/1e6/$2:.0f}')"
}
measure() { # label port share auth
  local label=$1 port=$2 share=$3 auth=$4 t0 t1
  t0=$(date +%s.%N); smbclient -p "$port" "//127.0.0.1/$share" $auth -c "put $W/big.bin big.bin" > /dev/null 2>&1; t1=$(date +%s.%N)
  local put; put=$(python3 -c "print($t1-$t0)")
  t0=$(date +%s.%N); smbclient -p "$port" "//127.0.0.1/$share" $auth -c "get big.bin /dev/null" > /dev/null 2>&1; t1=$(date +%s.%N)
  local get; get=$(python3 -c "print($t1-$t0)")
  t0=$(date +%s.%N); smbclient -p "$port" "//127.0.0.1/$share" $auth -c "mkdir s; cd s; lcd $W/small; prompt; mput *" > /dev/null 2>&1; t1=$(date +%s.%N)
  local sput; sput=$(python3 -c "print($t1-$t0)")
  mkdir -p "$W/back-$label"
  t0=$(date +%s.%N); smbclient -p "$port" "//127.0.0.1/$share" $auth -c "cd s; lcd $W/back-$label; prompt; mget *" > /dev/null 2>&1; t1=$(date +%s.%N)
  local sget; sget=$(python3 -c "print($t1-$t0)")
  printf '%-8s big put %5s MB/s  get %5s MB/s   small put %5.0f files/s  get %5.0f files/s\n' "$label" \
    "$(rate $((SIZE_MB*1048576)) "$put")" "$(rate $((SIZE_MB*1048576)) "$get")" \
    "$(python3 -c "print($SMALL/$sput)")" "$(python3 -c "print($SMALL/$sget)")"
}
measure kova "$SMB" public "-U admin%maple735"
measure plain "$PLAIN" plain "-N"
