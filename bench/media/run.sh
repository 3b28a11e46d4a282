#!/usr/bin/env bash
# Media benchmarks, all on this machine:
#  1. a 60 s 1080p h264/aac source to 720p HLS through the running service (POST
#     /api/media/transcode, then the play answer until it is playable and the job until it is
#     ready) against bare ffmpeg with the same arguments and priority;
#  2. 20 HEIC photos of 12 MP through `kova-service --still-worker --edge 0` against
#     heif-convert, and the same photos with 512 px thumbnails at edge 320;
#  3. 20 DNG raws of 24 MP through the worker against `dcraw_emu -h`.
# Usage: bench/media/run.sh [--count N]   (KOVA_BUILD_DIR: the build with kova-service)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../.." && pwd)"
build="${KOVA_BUILD_DIR:-$top/build}"
count=20
[ "${1:-}" = "--count" ] && count="$2"
service="$build/bin/kova-service"
for tool in ffmpeg heif-enc heif-convert dcraw_emu curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool missing (scripts/deps.sh installs it)" >&2; exit 2; }
done
[ -x "$service" ] || cmake --build "$build" --target kova-service >/dev/null

work="$(mktemp -d "${TMPDIR:-/tmp}/kova-media-bench-XXXXXX")"
pid=""
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
now() { date +%s.%N; }
elapsed() { python3 -c "print(f'{$2 - $1:.2f}')"; }

export KOVA_SYSTEM_DRIVE="$work/drive"
data="$work/drive/data"
media="$work/drive/kova_storage/media"
mkdir -p "$data" "$media"

echo "== transcode: 60 s 1080p h264/aac to 720p =="
ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=60 \
  -f lavfi -i sine=frequency=440:duration=60 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac \
  -t 60 "$media/source.mp4"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$data/lumo.json" <<JSON
{"httpPort": $port, "httpLanPort": 0, "tls": {"enabled": false},
 "media": {"autoScan": false, "autoProfiles": ["720p"], "preset": "veryfast", "segmentSeconds": 6,
           "processPriority": "belowNormal"}}
JSON
"$service" --console --data-root "$data" >"$work/service.log" 2>&1 &
pid=$!
base="http://127.0.0.1:$port"
for _ in $(seq 1 200); do curl -s "$base/api/health" >/dev/null && break; sleep 0.1; done
read -r kova_first kova_total < <(python3 "$here/transcode_timing.py" "$base" /media/source.mp4 720p)
kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""

bare="$work/bare"; mkdir -p "$bare"
read -r bare_first bare_total < <(python3 "$here/bare_timing.py" "$bare" -- nice -n 10 ffmpeg -hide_banner -nostdin -y \
    -progress pipe:1 -i "$media/source.mp4" -map 0:v:0 -map '0:a:0?' -c:v libx264 -preset veryfast -profile:v high \
    -level 3.1 -pix_fmt yuv420p -crf 23 -maxrate 3M -bufsize 6M -force_key_frames 'expr:gte(t,n_forced*6)' \
    -vf "scale=w='min(1280,iw)':h='min(720,ih)':force_original_aspect_ratio=decrease,scale=trunc(iw/2)*2:trunc(ih/2)*2" \
    -c:a aac -b:a 128k -ac 2 -hls_time 6 -hls_flags independent_segments -hls_list_size 0 -start_number 0 \
    -hls_segment_filename 'seg%05d.ts' part.m3u8)
echo "first segment: kova ${kova_first}s, bare ffmpeg ${bare_first}s, ratio $(python3 -c "print(f'{$kova_first/$bare_first:.3f}')") (target <= 1.1)"
echo "whole file:    kova ${kova_total}s, bare ffmpeg ${bare_total}s, ratio $(python3 -c "print(f'{$kova_total/$bare_total:.3f}')") (target <= 1.05)"

echo "== stills: $count HEIC of 12 MP, $count DNG of 24 MP =="
stills="$work/stills"; mkdir -p "$stills/out"
ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=4000x3000 -frames:v 1 "$stills/photo.png"
for i in $(seq 1 "$count"); do
  heif-enc -q 60 "$stills/photo.png" -o "$stills/p$i.heic" >/dev/null
  heif-enc -q 60 -t 512 "$stills/photo.png" -o "$stills/t$i.heic" >/dev/null
  python3 "$here/make_dng.py" "$stills/r$i.dng" 6000 4000
done
rate() { python3 -c "print(f'{$1/($3-$2):.2f}')"; }
run_set() { # label, then a command per file given as a function name
  local t0; t0=$(now)
  for i in $(seq 1 "$count"); do "$2" "$i"; done
  rate "$count" "$t0" "$(now)"
}
worker_heic() { "$service" --still-worker --path "$stills/p$1.heic" --edge 0 --out "$stills/out/w$1.jpg"; }
convert_heic() { heif-convert -q 90 "$stills/p$1.heic" "$stills/out/c$1.jpg" >/dev/null; }
worker_thumb() { "$service" --still-worker --path "$stills/t$1.heic" --edge 320 --out "$stills/out/t$1.jpg"; }
worker_dng() { "$service" --still-worker --path "$stills/r$1.dng" --edge 0 --out "$stills/out/d$1.jpg"; }
dcraw_dng() { dcraw_emu -h "$stills/r$1.dng" >/dev/null 2>&1; }
kh=$(run_set heic worker_heic); ch=$(run_set heic convert_heic)
echo "HEIC: worker $kh files/s, heif-convert $ch files/s, ratio $(python3 -c "print(f'{$kh/$ch:.3f}')") (target >= 0.9)"
kt=$(run_set thumb worker_thumb)
echo "HEIC with 512 px thumbnails at edge 320: worker $kt files/s"
kd=$(run_set dng worker_dng); cd_=$(run_set dng dcraw_dng)
echo "DNG: worker $kd files/s, dcraw_emu -h $cd_ files/s, ratio $(python3 -c "print(f'{$kd/$cd_:.3f}')") (target >= 0.9)"
