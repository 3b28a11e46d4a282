#!/usr/bin/env bash
# Builds the fuzz target of WebDAV's Destination parsing and path mapping (libFuzzer with
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs it for a bounded time.
#   scripts/fuzz-dav.sh [seconds]      default 30, or KOVA_FUZZ_SECONDS
# The corpus grows in <build>/fuzz-dav/corpus between runs; a crash leaves its input in
# <build>/fuzz-dav/ and makes the script fail.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-${KOVA_FUZZ_SECONDS:-30}}"
work="${KOVA_BUILD_DIR:-$top/build}/fuzz-dav"
mkdir -p "$work/corpus"

# KOVA_FUZZ_STEP=build only builds the target, =run only runs the one built before.
if [ "${KOVA_FUZZ_STEP:-both}" != run ]; then
  clang++ -std=c++17 -g -O1 -fPIC -Wall -Wextra \
      -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
      $(pkg-config --cflags Qt5Core Qt5Network) -I"$top" \
      "$top/tests/server/sharing/fuzz/dav_path_fuzz.cpp" \
      "$top/server/sharing/dav_destination.cpp" "$top/server/sharing/dav_path_mapping.cpp" \
      "$top/server/storage/path_text.cpp" "$top/server/storage/resolved_path.cpp" "$top/server/accounts/user_names.cpp" \
      "$top/common/paths.cpp" "$top/common/logger.cpp" "$top/platform/system_drive.cpp" "$top/common/kept_bytes_text.cpp" \
      "$top/common/storage_mark.cpp" "$top/common/storage_folders.cpp" "$top/common/atomic_file.cpp" "$top/common/utc_text.cpp" "$top/server/storage/opened_file.cpp" \
      "$top/server/sharing/dav_xml.cpp" "$top/server/http/http_parser.cpp" "$top/server/http/file_response.cpp" "$top/server/http/request_conditions.cpp" "$top/server/storage/file_version.cpp" \
      "$top/server/http/http_request.cpp" "$top/server/http/response_factories.cpp" "$top/server/http/http_response.cpp" \
      $(pkg-config --libs Qt5Core Qt5Network) -o "$work/dav_path_fuzz"
fi
[ "${KOVA_FUZZ_STEP:-both}" != build ] || exit 0

# Seeds: the first byte picks the caller (guest, administrator, user), the rest is the text.
printf '\001/dav/public/docs/a%%20b.txt' > "$work/corpus/seed-path"
printf '\001http://host:1/dav/public/in/x' > "$work/corpus/seed-url"
printf '\002/dav/homes/alice-etc/passwd' > "$work/corpus/seed-homes"
printf '\001/dav/all/.trash/admin' > "$work/corpus/seed-trash"
printf '\000/dav/public/out/%%2e%%2e/x' > "$work/corpus/seed-escape"
printf '"/dav/"\n"%%2F"\n"%%2e"\n".."\n"://"\n"homes"\n"public"\n"out"\n"in"\n"bin"\n"sibling"\n".trash"\n' > "$work/dav.dict"

cd "$work"
if "$work/dav_path_fuzz" -max_total_time="$seconds" -max_len=1024 -timeout=10 -rss_limit_mb=2048 \
     -dict="$work/dav.dict" -print_final_stats=1 "$work/corpus" >fuzz.log 2>&1; then
  echo "webdav path fuzz: $(grep -m1 -o 'Done [0-9]* runs in [0-9]* second(s)' fuzz.log), no crash"
else
  tail -n 60 fuzz.log
  echo "webdav path fuzz: FAILED (reproducer and log in $work)" >&2
  exit 1
fi
