# Times the stages of a long script and prints them at its end, so the next person sees where
# the time goes. Sourced by scripts/test.sh.
#   stage NAME COMMAND...      runs COMMAND as stage NAME; its exit code is the stage's
#   stage_report               the table (call it from an EXIT trap so a failure prints it too)
#   wait_for_build PID LOG     waits for a background job; on failure shows the end of its log
#   run_side_by_side CMD...    runs each command line at once, each into a log of its own,
#                              shows every log and fails when any command failed
stage_names=()
stage_seconds=()
stage_results=()
stage_clock_start=$(date +%s)

stage() {
  local name="$1"; shift
  local t0 rc=0
  t0=$(date +%s)
  echo "== stage $name"
  "$@" || rc=$?
  stage_names+=("$name")
  stage_seconds+=("$(( $(date +%s) - t0 ))")
  if [ "$rc" -eq 0 ]; then stage_results+=(ok); else stage_results+=("failed ($rc)"); fi
  return "$rc"
}

stage_report() {
  local rc=$?
  [ ${#stage_names[@]} -gt 0 ] || return "$rc"
  echo "== time by stage (wall clock, seconds)"
  local i
  for i in "${!stage_names[@]}"; do
    printf '   %-28s %6s  %s\n' "${stage_names[$i]}" "${stage_seconds[$i]}" "${stage_results[$i]}"
  done
  printf '   %-28s %6s\n' total "$(( $(date +%s) - stage_clock_start ))"
  return "$rc"
}

wait_for_build() {
  local pid="$1" log="$2" rc=0
  wait "$pid" || rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "the background build failed (exit $rc); its log ($log) ends:"
    tail -n 80 "$log" | sed 's/^/   | /'
  fi
  return "$rc"
}

run_side_by_side() {
  local logs=() pids=() i rc=0 dir
  dir=$(mktemp -d)
  for i in $(seq 1 $#); do
    logs+=("$dir/$i.log")
    bash -c "${!i}" >"$dir/$i.log" 2>&1 &
    pids+=("$!")
  done
  for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
      echo "-- passed: ${*:$((i + 1)):1}"
      cat "${logs[$i]}"
    else
      echo "-- FAILED: ${*:$((i + 1)):1}"
      cat "${logs[$i]}"
      rc=1
    fi
  done
  rm -rf "$dir"
  return "$rc"
}
