#!/usr/bin/env bash
# File transfer on loopback: one large file and many small files, put and get, through
#   kova    smbclient -> the core service's Samba backend (share "public", user admin)
#   plain   smbclient -> a plain smbd with a minimal hand-written configuration (same user kind)
#   webdav  curl      -> the core service's WebDAV, plain HTTP (share "public", user admin);
#                        its large put shows "failed": a request is at most 64 MiB there
#   rclone  curl      -> `rclone serve webdav` on a folder of the same disk
# Rounds are interleaved (kova, plain, webdav, rclone, kova, ...) because the machine is shared;
# the table shows the median of the rounds and their range. Files are deleted and the disk is
# synced before every timed step, so each put creates its files and no write-back overlaps.
# Usage: bench/smb/run.sh [--short] [build dir, default KOVA_BUILD_DIR or build/]. SIZE_MB (1024),
# SMALL (1000), SMALL_KB (4), ROUNDS (5) and TARGETS ("kova plain webdav rclone") change the
# workload; --short makes it 8 MiB, 20 small files and one round.
# Needs: smbd, smbclient, pdbedit (samba), rclone, curl.
set -euo pipefail
. "$(dirname "$0")/../common.sh"
[ $# -eq 0 ] || build="$1"
BUILD=$(mkdir -p "$build" && cd "$build" && pwd)
build="$BUILD"
bench_build kova-service
if [ "$short" = 1 ]; then
    SIZE_MB=${SIZE_MB:-8} SMALL=${SMALL:-20} ROUNDS=${ROUNDS:-1}
fi
SIZE_MB=${SIZE_MB:-1024}
SMALL=${SMALL:-1000}
SMALL_KB=${SMALL_KB:-4}
ROUNDS=${ROUNDS:-5}
TARGETS=${TARGETS:-kova plain webdav rclone}
W=$(mktemp -d)
PIDS=()
cleanup() {
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$W" 2>/dev/null || { sleep 2; rm -rf "$W"; }
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 1 150); do ss -ltn | grep -q ":$1 " && return 0; sleep 0.2; done; echo "port $1 never opened" >&2; exit 1; }
now() { date +%s.%N; }

dd if=/dev/urandom of="$W/big.bin" bs=1M count="$SIZE_MB" status=none
mkdir -p "$W/small"
for i in $(seq 1 "$SMALL"); do head -c $((SMALL_KB * 1024)) /dev/urandom > "$W/small/f$i"; done
BIG_BYTES=$((SIZE_MB * 1048576))

# The core service: SMB and WebDAV on, TLS off; the admin account writes to "public".
HTTP=$(free_port); SMB=$(free_port); DAV=$(free_port)
mkdir -p "$W/data"
cat > "$W/data/lumo.json" <<JSON
{"httpPort": $HTTP, "httpLanPort": 0, "tls": {"enabled": false}, "webdav": {"port": $DAV}, "smb": {"enabled": true, "port": $SMB}}
JSON
KOVA_SYSTEM_DRIVE="$W/drive" KOVA_SMB_ADDRESS=127.0.0.1 "$BUILD/bin/kova-service" --console --data-root "$W/data" > "$W/service.log" 2>&1 &
PIDS+=($!)
wait_port "$SMB"; wait_port "$DAV"
KOVA_DIR="$W/drive/kova_storage/public"

# A plain smbd: the same binary, a minimal configuration, one writable share, one passdb user
# (a guest logon would skip the signed session setup, so both sides log on the same way).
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
[plain]
  path = $P/share
  read only = no
  force user = $(id -un)
CONF
printf 'benchpw\nbenchpw\n' | pdbedit -s "$P/smb.conf" -a -t -u "$(id -un)" > /dev/null
# Its own session: smbd signals its whole process group when it ends.
setsid smbd --foreground --no-process-group -s "$P/smb.conf" -l "$P/log" > "$P/log/out" 2>&1 &
PIDS+=($!)
wait_port "$PLAIN"

# rclone's WebDAV server on its own folder, with a user.
RCLONE=$(free_port); R="$W/rclone"; mkdir -p "$R"
rclone serve webdav "$R" --addr "127.0.0.1:$RCLONE" --user bench --pass benchpw > "$W/rclone.log" 2>&1 &
PIDS+=($!)
wait_port "$RCLONE"

# Per target: folder on disk, and how to reach it.
dir_of() { case $1 in kova | webdav) echo "$KOVA_DIR" ;; plain) echo "$P/share" ;; rclone) echo "$R" ;; esac; }
smb_args() { case $1 in kova) echo "-p $SMB //127.0.0.1/public -U admin%maple735" ;; plain) echo "-p $PLAIN //127.0.0.1/plain -U $(id -un)%benchpw" ;; esac; }
dav_url() { case $1 in webdav) echo "http://127.0.0.1:$DAV/dav/public" ;; rclone) echo "http://127.0.0.1:$RCLONE" ;; esac; }
dav_user() { case $1 in webdav) echo "admin:maple735" ;; rclone) echo "bench:benchpw" ;; esac; }

# curl prints one status per transfer; all must be 2xx.
all_ok() { # expected count, file of codes
    [ "$(grep -c '^2' "$2")" -eq "$1" ]
}

# rclone keeps a directory cache, so its files go away through its own server; the core
# service's WebDAV would move them to the trash, so those go on disk.
remove() { # target name
    if [ "$1" = rclone ]; then
        curl -s -o /dev/null -u "$(dav_user "$1")" -X DELETE "$(dav_url "$1")/$2"
    else
        rm -rf "${dir:?}/$2"
    fi
}

# One step; prints seconds, or "fail" when the transfer did not complete.
step() { # target step
    local t=$1 what=$2 dir back t0 t1 ok=1
    dir=$(dir_of "$t"); back="$W/back"
    case $what in
        bigput) remove "$t" big.bin ;;
        smallput) remove "$t" s ;;
        bigget) rm -f "$back/big.bin" ;;
        smallget) rm -rf "$back/s" ;;
    esac
    mkdir -p "$back/s"
    if [ "$what" = smallput ]; then
        case $t in
            webdav) mkdir -p "$dir/s" ;;
            rclone) curl -s -o /dev/null -u "$(dav_user "$t")" -X MKCOL "$(dav_url "$t")/s" ;;
        esac
    fi
    sync
    t0=$(now)
    case $t:$what in
        kova:bigput | plain:bigput) smbclient $(smb_args "$t") -c "put $W/big.bin big.bin" > "$W/out" 2>&1 || ok=0 ;;
        kova:bigget | plain:bigget) smbclient $(smb_args "$t") -c "get big.bin $back/big.bin" > "$W/out" 2>&1 || ok=0 ;;
        kova:smallput | plain:smallput) smbclient $(smb_args "$t") -c "mkdir s; cd s; lcd $W/small; prompt; mput *" > "$W/out" 2>&1 || ok=0 ;;
        kova:smallget | plain:smallget) smbclient $(smb_args "$t") -c "cd s; lcd $back/s; prompt; mget *" > "$W/out" 2>&1 || ok=0 ;;
        *:bigput) curl -s -u "$(dav_user "$t")" -T "$W/big.bin" -o /dev/null -w '%{http_code}\n' "$(dav_url "$t")/big.bin" > "$W/out" || ok=0 ;;
        *:bigget) curl -s -u "$(dav_user "$t")" -o "$back/big.bin" -w '%{http_code}\n' "$(dav_url "$t")/big.bin" > "$W/out" || ok=0 ;;
        *:smallput) curl -s -u "$(dav_user "$t")" -T "$W/small/f[1-$SMALL]" -o /dev/null -w '%{http_code}\n' "$(dav_url "$t")/s/" > "$W/out" || ok=0 ;;
        *:smallget) curl -s -u "$(dav_user "$t")" -o "$back/s/f#1" -w '%{http_code}\n' "$(dav_url "$t")/s/f[1-$SMALL]" > "$W/out" || ok=0 ;;
    esac
    t1=$(now)
    case $t:$what in
        kova:* | plain:*) ! grep -q NT_STATUS_ "$W/out" || ok=0 ;;
        *:big*) all_ok 1 "$W/out" || ok=0 ;;
        *:small*) all_ok "$SMALL" "$W/out" || ok=0 ;;
    esac
    # What arrived must be complete.
    case $what in
        bigput) [ "$(stat -c %s "$dir/big.bin" 2>/dev/null)" = "$BIG_BYTES" ] || ok=0 ;;
        bigget) cmp -s "$W/big.bin" "$back/big.bin" || ok=0 ;;
        smallput) [ "$(ls "$dir/s" 2>/dev/null | wc -l)" -eq "$SMALL" ] || ok=0 ;;
        smallget) [ "$(ls "$back/s" | wc -l)" -eq "$SMALL" ] || ok=0 ;;
    esac
    if [ $ok = 1 ]; then python3 -c "print($t1-$t0)"; else echo fail; { echo "$t $what failed:"; tail -n 20 "$W/out"; } >&2; fi
}

# Gets need the files in place even where the put is refused (the WebDAV request size limit):
# the same bytes are copied onto the disk for them.
seed() { # target
    local dir; dir=$(dir_of "$1")
    [ -f "$dir/big.bin" ] || cp "$W/big.bin" "$dir/big.bin"
    [ -d "$dir/s" ] && [ "$(ls "$dir/s" | wc -l)" -eq "$SMALL" ] || { rm -rf "$dir/s"; cp -r "$W/small" "$dir/s"; }
}

RESULTS="$W/results"
: > "$RESULTS"
for round in $(seq 1 "$ROUNDS"); do
    for t in $TARGETS; do
        for what in bigput bigget smallput smallget; do
            [ "${what%put}" != "$what" ] || seed "$t"
            echo "$round $t $what $(step "$t" "$what")" >> "$RESULTS"
        done
    done
    echo "round $round done" >&2
done

python3 - "$RESULTS" "$BIG_BYTES" "$SMALL" "$TARGETS" <<'PY'
import statistics, sys
path, big, small, targets = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4].split()
rows = {}
for line in open(path):
    _, t, what, value = line.split()
    rows.setdefault((t, what), []).append(value)
def cell(t, what):
    values = rows.get((t, what), [])
    ok = [float(v) for v in values if v != "fail"]
    if not ok:
        return "failed"
    rates = sorted((big / 1e6 if what.startswith("big") else small) / s for s in ok)
    text = f"{statistics.median(rates):.0f} ({rates[0]:.0f}-{rates[-1]:.0f})"
    failed = len(values) - len(ok)
    return text + (f" {failed} failed" if failed else "")
print(f"{'target':8} {'big put MB/s':>18} {'big get MB/s':>18} {'small put files/s':>18} {'small get files/s':>18}")
for t in targets:
    print(f"{t:8} " + " ".join(f"{cell(t, w):>18}" for w in ("bigput", "bigget", "smallput", "smallget")))
med = lambda t, w: statistics.median([(big / 1e6) / float(v) for v in rows.get((t, w), []) if v != "fail"] or [0])
if ("kova", "bigput") in rows and ("plain", "bigput") in rows and med("plain", "bigput"):
    print(f"kova/plain large file: put {med('kova', 'bigput') / med('plain', 'bigput'):.2f}, "
          f"get {med('kova', 'bigget') / max(med('plain', 'bigget'), 1e-9):.2f}")
# Only the WebDAV put of more than its 64 MiB request limit is meant to fail.
failed = [f"{t} {w}" for (t, w), values in rows.items() if "fail" in values
          and not (t == "webdav" and w == "bigput" and big > 64 * 1048576)]
if failed:
    sys.exit("failed steps: " + ", ".join(failed))
PY
