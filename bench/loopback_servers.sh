# Set-up shared by the bench scripts that run kova-service beside other servers on loopback.
# Source it after checking the tools, with the name for the work directory:
#   . "$top/bench/loopback_servers.sh" kova-tls-bench
# Needs $top. Sets $build and $service (which must be built), $work (a fresh directory, removed
# on exit) and $pids (each process added there is stopped on exit); gives free_port and wait_port.
build="${KOVA_BUILD_DIR:-$top/build}"
service="$build/bin/kova-service"
[ -x "$service" ] || { echo "missing: $service (build it first)" >&2; exit 1; }

work="$(mktemp -d "/tmp/$1-XXXXXX")"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 1 100); do
    if python3 -c "import socket; socket.create_connection(('127.0.0.1',$1),0.2)" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}
