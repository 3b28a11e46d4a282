#!/usr/bin/env bash
# The console on a real X display: Xvfb with trayer as the tray, no D-Bus, driven by
# xdotool. It sits in the tray, opens the web UI on a second start, installs an update the
# web UI asks for, applies the power preset from its menu, and quits from its menu.
set -uo pipefail
bin="$1"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/kova-desktop-XXXXXX")"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  [ -n "${KOVA_KEEP_TEST_FILES:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
# What the display held at the failure, for telling a slow step from a lost one.
fail() {
  echo "FAIL: $*"; echo "--- console log"; cat "$log" 2>/dev/null
  echo "--- trayer"; cat "$work/trayer.log" 2>/dev/null
  echo "--- windows"; xwininfo -root -tree 2>&1 | head -40
  for w in $(xdotool search --classname kova-console 2>/dev/null); do
    echo "$w: $(xwininfo -id "$w" 2>&1 | grep -E 'Map State|geometry' | tr -s ' \n' ' ')"
  done
  xdotool getmouselocation 2>&1
  exit 1
}
# Polls a condition for at most $1 seconds.
waitfor() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.2
  done
}
# True when the command prints something; run afresh on every poll, unlike a "$(...)" argument,
# which is expanded once before the polling starts.
prints() { test -n "$("$@")"; }

export KOVA_SYSTEM_DRIVE="$work/drive" HOME="$work/home" XDG_RUNTIME_DIR="$work/run" TMPDIR="$work/tmp"
mkdir -p "$KOVA_SYSTEM_DRIVE/Windows" "$HOME" "$XDG_RUNTIME_DIR" "$TMPDIR" "$work/bin" "$work/data"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS XDG_DATA_HOME XDG_CONFIG_HOME QT_QPA_PLATFORM
export QT_QPA_PLATFORM=xcb
log="$HOME/.local/share/KOVA/柚光匣/lumo-console.log"
machine="$KOVA_SYSTEM_DRIVE/Windows/machine.json"

# The browser is a script that notes what it was asked to open.
cat > "$work/bin/xdg-open" <<SCRIPT
#!/bin/sh
echo "\$1" >> "$work/opened"
SCRIPT
chmod +x "$work/bin/xdg-open"
export PATH="$work/bin:$PATH"

# The installer's host has a certificate the machine trusts through its Root store.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -days 2 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null \
  || fail "openssl"
der="$(openssl x509 -in "$work/cert.pem" -outform DER | base64 -w0)"
scheme=381b4222-f694-41f0-9685-ff5bb260df2e
display_key=7516b95f-f776-4464-8c53-06167f40cc99/3c0bc021-c8a8-4e07-a973-6b14cbcb2b7e
sleep_key=238c9fa8-0aad-41ed-83f4-97be242c8f20/29f6c1db-86da-48c5-9fdb-f2b67b1f44da
cat > "$machine" <<JSON
{"certStores": {"LocalMachine\\\\Root": [{"der": "$der", "friendlyName": "test"}]},
 "power": {"activeScheme": "$scheme", "activations": 0, "battery": {"batteryFlag": 128},
           "capabilities": {"lidPresent": false, "systemS4": false, "hiberFilePresent": false},
           "schemes": {"$scheme": {"$display_key": {"ac": 600, "dc": 600}, "$sleep_key": {"ac": 1800, "dc": 1800}}}}}
JSON

/usr/bin/python3 "$here/desktop_stand_in.py" "$work/ports" "$work/cert.pem" "$work/key.pem" 8099 &
pids+=($!)
waitfor 10 test -s "$work/ports" || fail "stand-in core did not start"
read -r core_port _ < "$work/ports"
echo "{\"url\":\"http://127.0.0.1:$core_port\"}" > "$work/data/runtime.json"

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
waitfor 10 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(cat "$work/display")"
# Xvfb names its display before it serves clients.
waitfor 10 xwininfo -root >/dev/null 2>&1 || fail "Xvfb does not answer"
trayer --edge top --align right --widthtype request --height 24 >"$work/trayer.log" 2>&1 &
pids+=($!)
waitfor 10 sh -c 'xwininfo -root -tree | grep -q "(\"panel\" \"trayer\")"' || fail "trayer did not start"

"$bin/kova-console" --data-root "$work/data" &
console=$!
pids+=($console)
waitfor 20 grep -q "Tray icon visible=true" "$log" 2>/dev/null || fail "no tray icon"
tray_window() { xdotool search --classname kova-console 2>/dev/null | while read -r w; do
  xwininfo -id "$w" 2>/dev/null | grep -q "Width: 22" && echo "$w"; done | head -1; }
waitfor 10 prints tray_window || fail "the icon is not in the tray"

# A second start wakes the first, which opens the web front end.
"$bin/kova-console" --data-root "$work/data" || fail "second start"
waitfor 10 grep -q "http://127.0.0.1:8099/web/dashboard/" "$work/opened" 2>/dev/null || fail "web UI not opened"
kill -0 $console || fail "the first console ended"

# The web UI asks for the update: the console downloads, checks and launches it elevated.
curl -s -X POST "http://127.0.0.1:$core_port/test/request-apply" >/dev/null
launched() { grep -q '"/AUTO"' "$machine"; }
waitfor 60 launched || fail "installer not launched"
installer="$HOME/.local/share/LUMO/updates/KOVA-Setup-1.0.16.exe"
[ "$(stat -c %s "$installer")" = 300000 ] || fail "installer size"

# Geometry of a top-level window by its title: "x y width height".
geometry() { xwininfo -root -tree | grep -F "\"$1" | head -1 | grep -oE '[0-9]+x[0-9]+\+-?[0-9]+\+-?[0-9]+' | head -1 |
  sed -E 's/([0-9]+)x([0-9]+)\+(-?[0-9]+)\+(-?[0-9]+)/\3 \4 \1 \2/'; }
# The console's popup menu: its mapped window titled just "柚光匣" that is not the icon.
menu_geometry() {
  xwininfo -root -tree | grep -F '"柚光匣": ("kova-console"' | grep -vE ' 22x22\+' | while read -r id _; do
    xwininfo -id "$id" 2>/dev/null | grep -q IsViewable || continue
    xwininfo -id "$id" | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4} /Width/{w=$2} /Height/{h=$2}
                              END{print x, y, w, h}'
    break
  done
}
# Right-clicks the tray icon and prints the open menu's geometry.
open_menu() {
  local icon ix iy
  icon="$(tray_window)"
  ix=$(xwininfo -id "$icon" | awk '/Absolute upper-left X/{print $4}')
  iy=$(xwininfo -id "$icon" | awk '/Absolute upper-left Y/{print $4}')
  xdotool mousemove $((ix + 10)) $((iy + 10)) sleep 0.3 click 3
  waitfor 5 prints menu_geometry || return 1
  menu_geometry
}
# Clicks entry $1 (0..2 from the top, or "last") of the menu at "$2".
click_entry() {
  read -r mx my mw mh <<< "$2"
  local item=$(((mh - 12 - 11) / 4)) y
  if [ "$1" = last ]; then y=$((my + mh - 6 - item / 2)); else y=$((my + 6 + item * $1 + item / 2)); fi
  xdotool mousemove $((mx + mw / 2)) "$y" sleep 0.3 click 1
}
# Presses Return in the box titled $1 (focus follows the pointer without a window manager).
answer_box() {
  waitfor 10 prints geometry "$1" || return 1
  read -r bx by bw bh <<< "$(geometry "$1")"
  xdotool mousemove $((bx + bw / 2)) $((by + bh / 2)) sleep 0.3 key Return
}

# The power preset from the menu's settings window.
menu="$(open_menu)" || fail "menu did not open"
click_entry 1 "$menu"
waitfor 10 prints geometry "系统设置工具" || fail "settings window"
read -r sx sy sw sh <<< "$(geometry "系统设置工具")"
# The preset button sits at the right end of the bar at the top.
xdotool mousemove $((sx + sw - 76)) $((sy + 44)) sleep 0.3 click 1
answer_box "一键设置" || fail "no preset result box"
/usr/bin/python3 - "$machine" "$scheme" "$display_key" "$sleep_key" <<'PY' || fail "preset not applied"
import json, sys
state = json.load(open(sys.argv[1]))
values = state["power"]["schemes"][sys.argv[2]]
assert values[sys.argv[3]]["ac"] == 180, values
assert values[sys.argv[4]]["ac"] == 0, values
assert values[sys.argv[3]]["dc"] == 600, "no battery: battery values stay"
PY

# Quit from the menu; the question is answered with its default "是".
menu="$(open_menu)" || fail "menu did not open again"
click_entry last "$menu"
answer_box "退出托盘" || fail "no quit question"
waitfor 10 sh -c "! kill -0 $console 2>/dev/null" || fail "console did not quit"
wait $console
status=$?
[ $status = 0 ] || fail "console exit status $status"
echo "desktop run passed"
