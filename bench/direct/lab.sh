#!/bin/bash
# The benchmark's link: <p>-a (10.99.0.1, the NAS side) and <p>-b (10.99.0.2, the
# phone side) joined through <p>-m, where link_emulator forwards frames between the two
# veths with a delay and random loss; tbf holds each sender to the rate.
#   lab.sh up <prefix> <emulator> <delay ms> <loss %> <rate>     lab.sh down <prefix>
set -u
cmd=$1 p=$2
down() {
  [ -f "/tmp/$p-emulator.pid" ] && kill "$(cat "/tmp/$p-emulator.pid")" 2>/dev/null
  rm -f "/tmp/$p-emulator.pid"
  for n in a m b; do ip netns del "$p-$n" 2>/dev/null; done
  return 0
}
up() {
  set -e
  local emulator=$3 delay=$4 loss=$5 rate=$6
  for n in a m b; do ip netns add "$p-$n"; done
  ip link add "$p-a0" type veth peer name "$p-ma"
  ip link add "$p-b0" type veth peer name "$p-mb"
  ip link set "$p-a0" netns "$p-a"; ip link set "$p-ma" netns "$p-m"
  ip link set "$p-b0" netns "$p-b"; ip link set "$p-mb" netns "$p-m"
  ip -n "$p-a" addr add 10.99.0.1/24 dev "$p-a0"
  ip -n "$p-b" addr add 10.99.0.2/24 dev "$p-b0"
  for pair in "a a0" "b b0" "m ma" "m mb"; do
    set -- $pair
    ip -n "$p-$1" link set "$p-$2" up
    ip netns exec "$p-$1" ethtool -K "$p-$2" tx off tso off gso off gro off >/dev/null 2>&1 || true
  done
  for n in a b m; do ip -n "$p-$n" link set lo up; done
  ip netns exec "$p-a" tc qdisc add dev "$p-a0" root tbf rate "$rate" burst 64kbit latency 100ms
  ip netns exec "$p-b" tc qdisc add dev "$p-b0" root tbf rate "$rate" burst 64kbit latency 100ms
  ip netns exec "$p-m" "$emulator" "$p-ma" "$p-mb" "$delay" "$loss" >/dev/null 2>&1 &
  echo $! > "/tmp/$p-emulator.pid"
  sleep 0.3
}
case "$cmd" in
  up) down; up "$@" ;;
  down) down ;;
esac
