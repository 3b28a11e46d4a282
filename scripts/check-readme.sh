#!/usr/bin/env bash
# Runs the household part of README.md as a household would, on a fresh data directory: the
# core starts as scripts/run.sh starts it (local/data, local/system-drive), inside a network
# namespace of its own whose one private address stands for the box on the home network, so
# the examples use the default ports 7000, 7001, 7005 and 445 as written. Then every ```sh
# block of the household part runs in order in one shell (```sh smb blocks only where Samba
# is installed), the sample address A=192.168.1.20 replaced by the namespace's address and the
# back-up disk /mnt/backup by a folder. A ```sh stop block stops the running core itself (checked
# gone after it) and the core starts again after it; a ```sh stopped block runs with the core stopped; a
# ```sh new-box block runs, with the core stopped, in a new empty folder standing for the
# checkout on another machine (the first one is then removed), and the core runs there after it.
# A ```sh device block runs as on another computer, in a fresh folder holding a copy of ca.crt:
# once with HOME an empty folder, once with a home whose certificate database already exists
# (what it held must stay); the box's authority must then be trusted there (where certutil is
# installed).
# Checks the start's lines, what each group reaches, that the first password stops working once
# changed, that a restore brings the accounts, files and shares back, and that a second core
# on the same data directory is refused while the first keeps serving.
#   scripts/check-readme.sh [build folder]      (default: $KOVA_BUILD_DIR, else build/)
# Needs root (network namespace, port 445); exits 77 (skipped) without it or without namespaces.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-${KOVA_BUILD_DIR:-$top/build}}" && pwd)"
readme="$top/README.md"
address=10.213.7.2

if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null; then
  echo "check-readme: skipped (needs root and iproute2 for a network namespace)"
  exit 77
fi

ns="kova-readme-$$"
work="$(mktemp -d "${TMPDIR:-/tmp}/kova-readme-XXXXXX")"
# The core's process id, kept in a file: the README's blocks stop and start it too.
pid_file="$work/core.pid"
cleanup() {
  local core_pid
  core_pid=$(cat "$pid_file" 2>/dev/null || true)
  if [ -n "$core_pid" ] && kill -0 "$core_pid" 2>/dev/null; then
    kill "$core_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$core_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$core_pid" 2>/dev/null || true
  fi
  ip netns del "$ns" 2>/dev/null || true
  if [ -n "${KOVA_KEEP_TEST_FILES:-}" ]; then echo "check-readme: kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

fail() { echo "check-readme: FAILED: $*" >&2; exit 1; }

if ! ip netns add "$ns" 2>/dev/null; then
  echo "check-readme: skipped (no network namespace can be made here)"
  exit 77
fi
ip -n "$ns" link set lo up
# A dummy interface, or where that kind is missing a veth pair with both ends inside.
ip -n "$ns" link add kova0 type dummy 2>/dev/null || {
  ip -n "$ns" link add kova0 type veth peer name kova1
  ip -n "$ns" link set kova1 up
}
ip -n "$ns" addr add "$address/24" dev kova0
ip -n "$ns" link set kova0 up
in_ns() { ip netns exec "$ns" "$@"; }

smb=off
if command -v smbd >/dev/null && command -v smbclient >/dev/null; then smb=samba; fi

# What scripts/run.sh sets up, in a fresh folder standing for the checkout.
checkout="$work"
use_checkout() { # $1: the folder that stands for the checkout
  checkout="$1"
  export checkout KOVA_SYSTEM_DRIVE="$1/local/system-drive" KOVA_DATA_ROOT="$1/local/data"
}
use_checkout "$work"
mkdir -p "$work/local/system-drive" "$work/local/data" "$work/home/Pictures/family"
export KOVA_SMB_BACKEND="$smb"
# A manual update check never leaves the machine.
printf '{"updates":{"manifestUrl":"https://127.0.0.1:9/manifest.json"}}\n' > "$work/local/data/lumo.json"

start_core() { # $1: output file
  (cd "$checkout" && exec ip netns exec "$ns" "$build/bin/kova-service" --console --data-root "$KOVA_DATA_ROOT" \
     --web-root "$build/web-root") >"$1" 2>&1 &
  local core_pid=$!
  echo "$core_pid" > "$pid_file"
  for _ in $(seq 600); do
    grep -q "From other devices" "$1" && return 0
    kill -0 "$core_pid" 2>/dev/null || { cat "$1"; fail "the core ended during its start"; }
    sleep 0.1
  done
  cat "$1"; fail "the core did not finish its start within 60 s"
}

stop_core() {
  local core_pid
  core_pid=$(cat "$pid_file")
  kill "$core_pid"
  for _ in $(seq 300); do kill -0 "$core_pid" 2>/dev/null || { rm -f "$pid_file"; return 0; }; sleep 0.1; done
  fail "the core did not stop within 30 s"
}
# After a block that stopped the core by itself: the core is gone within 30 s.
stopped_by_block() {
  local core_pid
  core_pid=$(cat "$pid_file")
  for _ in $(seq 300); do kill -0 "$core_pid" 2>/dev/null || { rm -f "$pid_file"; return 0; }; sleep 0.1; done
  fail "the README's stop left the core running"
}
export work ns build pid_file
export -f use_checkout start_core stop_core stopped_by_block fail

expect_line() { # $1: file, $2: fixed text
  grep -qF -- "$2" "$1" || { cat "$1"; fail "no line with: $2"; }
}

https() { in_ns curl -s --cacert "$checkout/local/data/certs/ca.crt" "$@"; }
code() { https -o /dev/null -w '%{http_code}' "$@"; }
ok() { https -f "$@" || fail "request failed: $*"; }

# What the group table says, while the core still runs where the README set it up: alice
# (family) wrote public through the file API, not over WebDAV, and has no folder in homes;
# bob (users) has his own there.
check_groups() {
  local storage="$checkout/local/system-drive/kova_storage" status refusal
  [ -f "$storage/public/from-alice.txt" ] || fail "the file API did not let alice write /public"
  status=$(code -u 'alice:Alice-Pa55word' -T "$work/readme-blocks.sh" "https://$address:7005/dav/public/x.txt")
  [ "$status" = 403 ] || fail "WebDAV let alice write public (HTTP $status)"
  status=$(code -u 'alice:Alice-Pa55word' -X PROPFIND -H 'Depth: 1' "https://$address:7005/dav/homes/")
  [ "$status" = 403 ] || fail "WebDAV gave alice (family) a folder in homes (HTTP $status)"
  status=$(code -u 'bob:Bob-Pa55word' -X PROPFIND -H 'Depth: 1' "https://$address:7005/dav/homes/")
  [ "$status" = 207 ] || fail "WebDAV refused bob (users) his folder in homes (HTTP $status)"
  if [ "$smb" = samba ]; then
    [ -f "$storage/homes/bob/hello.txt" ] || fail "bob's SMB upload did not land in his own folder"
    refusal=$(in_ns smbclient "//$address/homes" -U 'alice%Alice-Pa55word' -c ls 2>&1 || true)
    # No home is offered to whoever may not open it: the name is unknown to him, or refused.
    case "$refusal" in *NT_STATUS_ACCESS_DENIED*|*NT_STATUS_BAD_NETWORK_NAME*) ;; *) fail "SMB gave alice (family) homes: $refusal" ;; esac
  fi
  echo "check-readme: what each group reaches is as the README says" >&2
}
export address smb
export -f in_ns https code ok check_groups

# The authority's nickname and trust flags in the NSS database of the home $1 ("" when missing).
nss_trust() { certutil -d "sql:$1/.pki/nssdb" -L 2>/dev/null | awk -v name="$2" '$1 == name { print $NF }'; }
run_on_device() { # stdin: the block
  local block dir home kind fingerprint
  block="$(cat)"
  if ! command -v certutil >/dev/null; then
    echo "check-readme: certutil missing (libnss3-tools): a device block not run" >&2
    return 0
  fi
  fingerprint=$(openssl x509 -in "$checkout/local/data/certs/ca.crt" -noout -fingerprint -sha256)
  for kind in empty existing; do
    dir="$(mktemp -d "$work/device-XXXXXX")"
    home="$dir/a home" # a blank in it, as in many a household's
    mkdir -p "$home"
    cp "$checkout/local/data/certs/ca.crt" "$dir/"
    if [ "$kind" = existing ]; then
      # Chromium's database as a browser left it, holding an authority of its own.
      mkdir -p "$home/.pki/nssdb"
      certutil -d "sql:$home/.pki/nssdb" -N --empty-password
      openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/earlier.key" -out "$dir/earlier.crt" \
        -subj /CN=earlier -days 2 2>/dev/null
      certutil -d "sql:$home/.pki/nssdb" -A -t C,, -n EARLIER -i "$dir/earlier.crt"
    fi
    (cd "$dir" && HOME="$home" bash -euo pipefail -c "$block") || fail "the README's device block failed with a home ($kind)"
    [ "$(nss_trust "$home" KOVA)" = "C,," ] || fail "after the device block the home ($kind) does not trust KOVA"
    [ "$(certutil -d "sql:$home/.pki/nssdb" -L -n KOVA -a | openssl x509 -noout -fingerprint -sha256)" = "$fingerprint" ] \
      || fail "the device block imported another certificate than the box's ca.crt"
    [ "$kind" = empty ] || [ "$(nss_trust "$home" EARLIER)" = "C,," ] || fail "the device block lost what the database held"
  done
  echo "check-readme: the device block trusts the box's authority in an empty home and in one with a database" >&2
}
export -f nss_trust run_on_device

start_core "$work/start-1.out"
first="$work/start-1.out"
expect_line "$first" "started. Open https://127.0.0.1:7000/web/dashboard/"
expect_line "$first" "From other devices: https://$address:7000/"
expect_line "$first" "LAN HTTP (private networks only): http://$address:7001/"
expect_line "$first" "WebDAV: https://$address:7005/dav/"
# The lumo.json made above sets no first password: the built-in one is named.
expect_line "$first" "First start: sign in as \"admin\" with the built-in first password \"maple735\" ($work/local/data/lumo.json sets no \"defaultAdminPassword\")"
[ "$(grep -c 'First start' "$first")" = 1 ] || fail "the first start's sign-in line is not there exactly once"

# The household part's blocks, in order, as one script.
python3 - "$readme" "$smb" "$address" "$work/backup-disk" > "$work/readme-blocks.sh" <<'EOF'
import re, sys
readme, smb, address, backup_disk = sys.argv[1:5]
text = open(readme, encoding="utf-8").read()
begin = text.index("<!-- household: begin -->")
end = text.index("<!-- household: end -->")
line_of = lambda offset: text.count("\n", 0, offset) + 1
out = ["set -euo pipefail"]
starts = 1
checked = False
for m in re.finditer(r"^```(sh(?: smb| stop| stopped| new-box| device)?)\n(.*?)^```$", text[begin:end], re.S | re.M):
    kind, body = m.group(1), m.group(2)
    if kind == "sh smb" and smb != "samba":
        continue
    body = body.replace("A=192.168.1.20", "A=" + address).replace("/mnt/backup", backup_disk)
    out.append('echo "== README.md line %d" >&2' % line_of(begin + m.start()))
    if kind in ("sh stop", "sh stopped", "sh new-box"):
        if not checked:
            out.append("check_groups")
            checked = True
    if kind in ("sh stopped", "sh new-box"):
        out.append("stop_core")
    if kind == "sh new-box":
        # The old machine is gone: nothing may come from its folder.
        out.append('rm -rf "$checkout/local"; mkdir -p "$work/new-box"; cd "$work/new-box"; use_checkout "$work/new-box"')
    if kind == "sh device":
        out.append("run_on_device <<'KOVA_DEVICE_BLOCK'\n" + body + "KOVA_DEVICE_BLOCK")
        continue
    out.append(body)
    if kind == "sh stop":
        out.append("stopped_by_block")
    if kind in ("sh stop", "sh stopped", "sh new-box"):
        starts += 1
        out.append('start_core "$work/start-readme-%d.out"' % starts)
if not checked:
    out.append("check_groups")
out.append('echo "$checkout" > "$work/checkout"')
print("\n".join(out))
EOF
grep -q "README.md line" "$work/readme-blocks.sh" || fail "no sh blocks between the household markers"

# The shell's first password is the one the box started with, preset or built in.
first_pass_line=$(grep -m1 '^FIRST_PASS=' "$readme") || fail "no FIRST_PASS line in the README"
for preset in '' 'Own-First-9'; do
  box="$work/first-pass-${preset:-builtin}"
  mkdir -p "$box/local/data"
  if [ -n "$preset" ]; then
    printf '{"defaultAdminPassword": "%s", "httpPort": 7000}\n' "$preset" > "$box/local/data/lumo.json"
  else
    printf '{"httpPort": 7000}\n' > "$box/local/data/lumo.json"
  fi
  got=$(cd "$box" && eval "$first_pass_line" && echo "$FIRST_PASS")
  [ "$got" = "${preset:-maple735}" ] || fail "the README's FIRST_PASS line reads '$got' for a preset of '${preset}'"
done
echo "check-readme: running $(grep -c 'README.md line' "$work/readme-blocks.sh") blocks of README.md (SMB: $smb)"
printf 'family photo\n' > "$work/home/Pictures/family/beach.jpg"
(cd "$work" && in_ns env HOME="$work/home" bash "$work/readme-blocks.sh") || fail "a README block failed (see above)"

# From here on the core runs where the README's restore put it.
use_checkout "$(cat "$work/checkout")"
[ "$checkout" = "$work/new-box" ] || fail "the README restores nowhere (no sh new-box block)"
[ ! -e "$work/local" ] || fail "the old checkout's local/ is still there"
storage="$checkout/local/system-drive/kova_storage"

# The restore brought back the accounts, the files and the shares: no first start there.
restored=$(ls "$work"/start-readme-*.out | sort -V | tail -n 1)
! grep -q "First start" "$restored" || fail "the restored box started as if for the first time"
ok "https://$address:7000/api/auth/login" -d '{"username":"alice","password":"Alice-Pa55word"}' >/dev/null
admin=$(ok "https://$address:7000/api/auth/login" -d '{"username":"admin","password":"Our-new-Pa55word"}' |
        python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
[ "$(ok -H "Authorization: Bearer $admin" "https://$address:7000/api/files/raw?path=/home/notes.txt")" = "hello from the shell" ] \
  || fail "the restored box lost admin's notes.txt"
shares=$(ok -H "Authorization: Bearer $admin" "https://$address:7000/api/shares" |
         python3 -c 'import json,sys; d=json.load(sys.stdin); print(" ".join(sorted(s["name"] for s in d.get("items", d.get("shares", [])))))')
[ "$shares" = "backup homes media public" ] || fail "the restored box has the shares: $shares"

# After the change the first password opens nothing any more.
status=$(code "https://$address:7000/api/auth/login" -d '{"username":"admin","password":"maple735"}')
[ "$status" = 401 ] || fail "the first password still signs in (HTTP $status)"

# A second core on the same data directory stops at once and names the first.
set +e
second=$(cd "$checkout" && in_ns "$build/bin/kova-service" --console --data-root "$KOVA_DATA_ROOT" 2>&1 >/dev/null)
second_status=$?
set -e
[ "$second_status" != 0 ] || fail "a second core on the same data directory exited 0"
[ "$second" = "Another KOVA core (process $(cat "$pid_file"), https://127.0.0.1:7000) already runs on the data directory $KOVA_DATA_ROOT; this one does not start" ] \
  || fail "unexpected second-core line: $second"
https -f "https://$address:7000/api/health" >/dev/null \
  || fail "the first core stopped answering after the second one's try"

# A later start prints the addresses again, the first sign-in line no more.
stop_core
start_core "$work/start-2.out"
expect_line "$work/start-2.out" "From other devices: https://$address:7000/"
# The README switched SMB on to start with the service.
[ "$smb" != samba ] || expect_line "$work/start-2.out" "SMB: \\\\$address\\<share>, smb://$address/<share> (shares: homes, media, public)"
! grep -q "First start" "$work/start-2.out" || fail "a later start repeats the first sign-in line"
stop_core
echo "check-readme: README.md household part OK"
