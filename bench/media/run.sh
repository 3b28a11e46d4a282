#!/usr/bin/env bash
# Media benchmarks, all on this machine:
#  1. a 60 s 1080p h264/aac source to 720p HLS through the running service (POST
#     /api/media/transcode, then the play answer until it is playable and the job until it is
#     ready) against bare ffmpeg with the same arguments and priority;
#  2. 20 HEIC photos of 12 MP through `kova-service --still-worker --edge 0` against
#     heif-convert, and the same photos with 512 px thumbnails at edge 320;
#  3. 20 DNG raws of 24 MP through the worker against `dcraw_emu -h`.
# Usage: bench/media/run.sh [--short] [--count N] [--rounds N]   (KOVA_BUILD_DIR: the build with kova-service)
#   --short: a 6 s source, one round, one still of each kind at a tenth of the pixels.
set -euo pipefail
. "$(dirname "$0")/../common.sh"
here="$top/bench/media"
count=20
rounds=3
seconds=60
heic_size=4000x3000
dng_size="6000 4000"
if [ "$short" = 1 ]; then
  count=1 rounds=1 seconds=6 heic_size=1264x948 dng_size="1896 1264"
fi
while [ $# -gt 0 ]; do
  case "$1" in
    --count) count="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    *) echo "usage: $0 [--count N] [--rounds N]" >&2; exit 2 ;;
  esac
done
service="$build/bin/kova-service"
for tool in ffmpeg heif-enc heif-convert dcraw_emu curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool missing (scripts/deps.sh installs it)" >&2; exit 2; }
done
bench_build kova-service

work="$(mktemp -d "${TMPDIR:-/tmp}/kova-media-bench-XXXXXX")"
pid=""
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
now() { date +%s.%N; }

export KOVA_SYSTEM_DRIVE="$work/drive"
data="$work/drive/data"
media="$work/drive/kova_storage/media"
mkdir -p "$data" "$media"

echo "== transcode: $seconds s 1080p h264/aac to 720p =="
ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=25:duration="$seconds" \
  -f lavfi -i sine=frequency=440:duration="$seconds" -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac \
  -t "$seconds" "$media/source.mp4"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$data/lumo.json" <<JSON
{"httpPort": $port, "httpLanPort": 0, "tls": {"enabled": false}, "webdav": {"enabled": false, "port": 0},
 "media": {"autoScan": false, "autoProfiles": ["720p"], "preset": "veryfast", "segmentSeconds": 6,
           "processPriority": "belowNormal"}}
JSON
"$service" --console --data-root "$data" >"$work/service.log" 2>&1 &
pid=$!
base="http://127.0.0.1:$port"
up=0
for _ in $(seq 1 200); do curl -s "$base/api/health" >/dev/null && { up=1; break; }; sleep 0.1; done
[ "$up" = 1 ] || { echo "kova-service did not start:" >&2; cat "$work/service.log" >&2; exit 1; }

# The machine may be shared: the two sides take turns, and each reports its median.
median() { python3 -c "import statistics,sys; print(f'{statistics.median(map(float, sys.argv[1:])):.3f}')" "$@"; }
spread() { python3 -c "import sys; v=sorted(map(float, sys.argv[1:])); print(f'{v[0]:.2f}..{v[-1]:.2f}')" "$@"; }
kova_firsts=(); kova_totals=(); bare_firsts=(); bare_totals=()
for round in $(seq 1 "$rounds"); do
  # A fresh copy of the source each round: a new job, probed anew.
  cp "$media/source.mp4" "$media/source$round.mp4"
  read -r f t < <(python3 "$here/transcode_timing.py" "$base" "/media/source$round.mp4" 720p)
  kova_firsts+=("$f"); kova_totals+=("$t")
  bare="$work/bare$round"; mkdir -p "$bare"
  read -r f t < <(python3 "$here/bare_timing.py" "$bare" -- nice -n 10 ffmpeg -hide_banner -nostdin -y \
    -progress pipe:1 -i "$media/source.mp4" -map 0:v:0 -map '0:a:0?' -c:v libx264 -preset veryfast -profile:v high \
    -level 3.1 -pix_fmt yuv420p -crf 23 -maxrate 3M -bufsize 6M -force_key_frames 'expr:gte(t,n_forced*6)' \
    -vf "scale=w='min(1280,iw)':h='min(720,ih)':force_original_aspect_ratio=decrease,scale=trunc(iw/2)*2:trunc(ih/2)*2" \
    -c:a aac -b:a 128k -ac 2 -hls_time 6 -hls_flags independent_segments -hls_list_size 0 -start_number 0 \
    -hls_segment_filename 'seg%05d.ts' part.m3u8)
  bare_firsts+=("$f"); bare_totals+=("$t")
done
kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
kova_first=$(median "${kova_firsts[@]}"); kova_total=$(median "${kova_totals[@]}")
bare_first=$(median "${bare_firsts[@]}"); bare_total=$(median "${bare_totals[@]}")
echo "first segment (median of $rounds): kova ${kova_first}s ($(spread "${kova_firsts[@]}")), bare ffmpeg ${bare_first}s ($(spread "${bare_firsts[@]}")), ratio $(python3 -c "print(f'{$kova_first/$bare_first:.3f}')") (target <= 1.1)"
echo "whole file (median of $rounds):    kova ${kova_total}s ($(spread "${kova_totals[@]}")), bare ffmpeg ${bare_total}s ($(spread "${bare_totals[@]}")), ratio $(python3 -c "print(f'{$kova_total/$bare_total:.3f}')") (target <= 1.05)"

echo "== stills: $count HEIC of $heic_size, $count DNG of ${dng_size/ /x} =="
stills="$work/stills"; mkdir -p "$stills/out"
ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size="$heic_size" -frames:v 1 "$stills/photo.png"
for i in $(seq 1 "$count"); do
  heif-enc -q 60 "$stills/photo.png" -o "$stills/p$i.heic" >/dev/null
  heif-enc -q 60 -t 512 "$stills/photo.png" -o "$stills/t$i.heic" >/dev/null
  python3 "$here/make_dng.py" "$stills/r$i.dng" $dng_size
done
# Each file goes through both sides in turn; the rates come from the summed times.
timed() { local t0; t0=$(now); "$@"; python3 -c "print($(now) - $t0)"; }
compare() { # name, ours, theirs
  local ours=0 theirs=0 t mine=() peer=()
  for i in $(seq 1 "$count"); do
    t=$(timed "$2" "$i"); mine+=("$t"); ours=$(python3 -c "print($ours + $t)")
    t=$(timed "$3" "$i"); peer+=("$t"); theirs=$(python3 -c "print($theirs + $t)")
  done
  python3 -c "print(f'$1: worker {$count/$ours:.2f} files/s, $4 {$count/$theirs:.2f} files/s, ratio {$theirs/$ours:.3f} (target >= 0.9)')"
  echo "  per file: worker median $(median "${mine[@]}")s ($(spread "${mine[@]}")), $4 median $(median "${peer[@]}")s ($(spread "${peer[@]}"))"
}
worker_heic() { "$service" --still-worker --path "$stills/p$1.heic" --edge 0 --out "$stills/out/w$1.jpg"; }
convert_heic() { heif-convert -q 90 "$stills/p$1.heic" "$stills/out/c$1.jpg" >/dev/null; }
worker_thumb() { "$service" --still-worker --path "$stills/t$1.heic" --edge 320 --out "$stills/out/t$1.jpg"; }
worker_dng() { "$service" --still-worker --path "$stills/r$1.dng" --edge 0 --out "$stills/out/d$1.jpg"; }
dcraw_dng() { dcraw_emu -h "$stills/r$1.dng" >/dev/null 2>&1; }
compare HEIC worker_heic convert_heic heif-convert
thumbs=0
for i in $(seq 1 "$count"); do thumbs=$(python3 -c "print($thumbs + $(timed worker_thumb "$i"))"); done
python3 -c "print(f'HEIC with 512 px thumbnails at edge 320: worker {$count/$thumbs:.2f} files/s')"
compare DNG worker_dng dcraw_dng "dcraw_emu -h"
