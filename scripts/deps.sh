#!/usr/bin/env bash
# Installs the Debian packages that are missing. `scripts/deps.sh run` installs what building
# and running the five programs needs (run_packages); `scripts/deps.sh test` (the default)
# adds everything the tests, benchmarks and fuzzers use (packages, which may repeat a
# run-time package: that is harmless). A package the programs need at run time belongs in
# run_packages; one only a test or benchmark needs goes into packages.
# Recommended packages are not installed, so every package a step needs is named here:
# libclang-rt-14-dev carries clang's fuzzer and sanitizer runtimes, iproute2 the `ip`
# program that some network tests use to add loopback addresses. The direct path's tests
# build a home router from network namespaces with nftables and miniupnpd (its nftables
# build) and list mappings with miniupnpc; its benchmark compares against iperf3 and
# turns offloads off with ethtool. litmus, rclone, cadaver and nc are the WebDAV and site
# tests' real clients; nginx-light and wrk the site benchmark's peer and load. samba and
# smbclient are the SMB backend and its tests' client; libnss-wrapper gives that private smbd
# its own account files. xfsprogs makes the sync benchmark's XFS loop image (extents shared
# by reflink). libnss3-tools' certutil gives the certificate browser check's Chromium profile the
# box's authority. GNU time reports a still worker's peak memory to its test.
set -euo pipefail

mode="${1:-test}"
case "$mode" in
  run|test) ;;
  *) echo "usage: $0 [run|test]" >&2; exit 2 ;;
esac

# Building and running kova-service, portix-client, kova-console, kova-repair and userprune:
# compilers and CMake, Qt (with its image plugins), OpenSSL and the openssl program, the
# image and archive libraries (libwebp: thumbnails decode WebPs scaled down), ffmpeg for media,
# a CJK font for the console's texts, samba with libnss-wrapper for the private smbd that
# serves the SMB shares, and ICU, whose character properties decide which characters a name
# may not hide.
# (libqt5test5 because CMake asks Qt for its Test module in every configuration.)
run_packages=(
  build-essential cmake ninja-build ccache pkg-config
  qtbase5-dev qtbase5-dev-tools libqt5test5 libqt5svg5-dev qt5-image-formats-plugins kimageformat-plugins
  libssl-dev libssl3 openssl nlohmann-json3-dev
  libjpeg62-turbo-dev libpng-dev libwebp-dev zlib1g-dev libheif-dev libraw-dev libzip-dev ffmpeg
  fonts-wqy-microhei samba libnss-wrapper libicu-dev
)

# Tests, benchmarks and fuzzers.
packages=(
  build-essential cmake ninja-build ccache pkg-config git lld
  qtbase5-dev qtbase5-dev-tools libqt5test5 libqt5svg5-dev qt5-image-formats-plugins kimageformat-plugins
  libssl-dev libssl3 openssl nlohmann-json3-dev libgtest-dev libgmock-dev
  libjpeg62-turbo-dev libpng-dev libwebp-dev zlib1g-dev libheif-dev libheif-examples libraw-dev libzip-dev ffmpeg python3-onnx
  clang libfuzzer-14-dev libclang-rt-14-dev curl iproute2
  libvips-tools chromium libnss3-tools fonts-wqy-microhei libimage-exiftool-perl libsqlite3-dev libraw-bin
  nftables miniupnpd-nftables miniupnpc iperf3 ethtool
  litmus rclone cadaver netcat-openbsd nginx-light wrk
  xvfb xdotool trayer x11-utils
  pebble tinyproxy
  linux-perf rsync xfsprogs stress-ng time
  samba smbclient libnss-wrapper
)

wanted=("${run_packages[@]}")
[ "$mode" = run ] || wanted+=("${packages[@]}")
missing=()
# npm fetches ONNX Runtime below; a node.js from elsewhere that brings its own npm is kept.
command -v npm >/dev/null || missing+=(npm)
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  # sudo drops the caller's environment, so the setting goes through env.
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The web front end's npm packages (esbuild, Preact, htm, hls.js, puppeteer-core for its
# browser tests), exactly as the lock file names them; the machine's Node.js and npm run them.
web="$(cd "$(dirname "$0")/../web" && pwd)"
if command -v npm >/dev/null; then
  # npm ci only when the lock file is newer than what node_modules holds.
  if [ ! -f "$web/node_modules/.package-lock.json" ] || [ "$web/package-lock.json" -nt "$web/node_modules/.package-lock.json" ]; then
    (cd "$web" && npm ci --no-audit --no-fund --loglevel=error)
  fi
else
  echo "npm is missing: the web front end cannot be built" >&2
fi

# ONNX Runtime (header and Linux library) comes from npm into a cache outside the checkout.
"$(dirname "$0")/onnxruntime.sh"
