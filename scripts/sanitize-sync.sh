#!/usr/bin/env bash
# Builds the block-delta sync code, the signature answers and the service under
# AddressSanitizer and ThreadSanitizer (one build folder each, only the targets their tests
# need) and runs those tests in each; any report fails the command.
# Usage: scripts/sanitize-sync.sh [--build|--run] [address|thread ...]   (default: both kinds)
#   --build only builds, --run only runs what an earlier --build built; neither does both.
#   KOVA_SANITIZE_DIR: where the build folders go (default build-sanitize/ in the checkout).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
base="${KOVA_SANITIZE_DIR:-$top/build-sanitize}"
step=both
case "${1:-}" in
  --build) step=build; shift ;;
  --run) step=run; shift ;;
esac
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(address thread)
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$top}"

# The unit tests of what builds and deflates answers on threads, keeps them, and reads deltas,
# of the file index with its tree watch, and of listings read on several threads; the endpoint
# tests, which start the sanitized service and drive it over loopback.
unit_tests=(server_storage_block_list_answer_test server_storage_signature_answer_memo_test
            server_storage_sync_service_test server_storage_sync_blocks_test
            server_storage_sync_delta_test server_storage_lmsd_reader_test
            server_storage_file_index_test server_storage_file_ops_test)
# The file list's answer, written on several threads, against one made independently.
answer_tests=(server_api_files_list_bytes_test)
service_tests=(server_api_sync_endpoints_test server_api_sync_endpoints_e2e_test)

for kind in "${kinds[@]}"; do
  case "$kind" in
    address)
      # Qt's and the service's process-wide objects live until exit on purpose.
      export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1:detect_stack_use_after_return=0"
      tests=("${unit_tests[@]}" "${answer_tests[@]}" "${service_tests[@]}") ;;
    thread)
      # Qt is not built with the sanitizer: its own locks are known to it only where they are
      # inlined, so reports from inside Qt are left to Qt (scripts/tsan-suppressions.txt).
      export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$top/scripts/tsan-suppressions.txt"
      tests=("${unit_tests[@]}" "${answer_tests[@]}") ;;
    *) echo "usage: $0 [--build|--run] [address|thread ...]" >&2; exit 2 ;;
  esac
  build="$base/$kind"
  if [ "$step" != run ]; then
    echo "== $kind sanitizer build: ${tests[*]}"
    # -O1 as the sanitizers advise, and quicker to build; asserts stay off as in the release
    # build. Line tables (-g1) are all a report's stack needs, and cost far less to compile.
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1 -DNDEBUG -DQT_NO_DEBUG" \
          -DCMAKE_C_FLAGS_DEBUG="-O1 -g1 -DNDEBUG" -DKOVA_SANITIZE="$kind" \
          -DKOVA_BUILD_TESTS=ON -DKOVA_BUILD_BENCH=OFF >/dev/null
    targets=("${tests[@]}")
    [ "$kind" = address ] && targets+=(kova-service)
    cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"
  fi
  [ "$step" != build ] || continue
  echo "== $kind sanitizer: ${tests[*]}"
  export KOVA_SYSTEM_DRIVE="$build/test-system-drive" KOVA_SMB_BACKEND=off
  unset KOVA_DATA_ROOT
  # The test programs run side by side, each into a log of its own, shown when it fails.
  mkdir -p "$build/logs"
  failed=0
  pids=()
  for t in "${tests[@]}"; do
    ( cd "$build" && "$build/bin/$t" >"$build/logs/$t.log" 2>&1 ) &
    pids+=("$!")
  done
  for i in "${!tests[@]}"; do
    if wait "${pids[$i]}"; then
      echo "$kind: ${tests[$i]} passed"
    else
      echo "$kind: ${tests[$i]} FAILED"; cat "$build/logs/${tests[$i]}.log"; failed=1
    fi
  done
  [ "$failed" -eq 0 ] || exit 1
done
