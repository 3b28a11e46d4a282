#!/bin/bash
# A home network in three network namespaces for the direct path's tests:
#   <p>-lan  10.77.1.2 (the client) and 10.77.1.3 (another host), default via the router
#   <p>-rtr  10.77.1.1 towards the LAN, 11.22.0.1 towards the WAN, nftables masquerade,
#            Debian's miniupnpd (nftables backend, IGD v1) on the LAN side
#   <p>-wan  11.22.0.10 (relay) and 11.22.0.20 (phone)
# The WAN range is outside the private and documentation ranges miniupnpd refuses.
#   netlab.sh up <prefix> <dir>     netlab.sh down <prefix> <dir>
#   netlab.sh loss <prefix> <percent>   (0 removes the loss rule)
#   netlab.sh pair <prefix>   <p>-host 10.77.9.2 (default via 10.77.9.1) and <p>-gw
#                             10.77.9.1 and 10.77.9.5, for a gateway stand-in
#   netlab.sh unpair <prefix>
set -u
cmd=$1 p=$2 arg=${3:-}

down() {
  [ -f "$arg/miniupnpd.pid" ] && kill "$(cat "$arg/miniupnpd.pid")" 2>/dev/null
  for n in lan rtr wan; do ip netns del "$p-$n" 2>/dev/null; done
  [ -n "$arg" ] && [ "$cmd" = down ] && rm -rf "$arg"
  return 0
}

up() {
  set -e
  for n in lan rtr wan; do ip netns add "$p-$n"; done
  # Each pair is made inside its namespaces: a link that appeared in the host's namespace, even
  # for a moment, makes a browser there abort its page loads.
  ip -n "$p-lan" link add "$p-l0" type veth peer name "$p-rl" netns "$p-rtr"
  ip -n "$p-wan" link add "$p-w0" type veth peer name "$p-rw" netns "$p-rtr"
  ip -n "$p-lan" addr add 10.77.1.2/24 dev "$p-l0"
  ip -n "$p-lan" addr add 10.77.1.3/24 dev "$p-l0"
  ip -n "$p-lan" link set "$p-l0" up; ip -n "$p-lan" link set lo up
  ip -n "$p-lan" route add default via 10.77.1.1
  ip -n "$p-rtr" addr add 10.77.1.1/24 dev "$p-rl"
  ip -n "$p-rtr" addr add 11.22.0.1/24 dev "$p-rw"
  ip -n "$p-rtr" link set "$p-rl" up; ip -n "$p-rtr" link set "$p-rw" up; ip -n "$p-rtr" link set lo up
  ip netns exec "$p-rtr" sysctl -qw net.ipv4.ip_forward=1
  ip -n "$p-wan" addr add 11.22.0.10/24 dev "$p-w0"
  ip -n "$p-wan" addr add 11.22.0.20/24 dev "$p-w0"
  ip -n "$p-wan" link set "$p-w0" up; ip -n "$p-wan" link set lo up
  ip netns exec "$p-rtr" nft -f - <<NFT
table inet kova {
  chain miniupnpd { }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; oifname "$p-rw" masquerade; }
}
NFT
  mkdir -p "$arg"
  cat > "$arg/miniupnpd.conf" <<CONF
ext_ifname=$p-rw
listening_ip=$p-rl
port=5000
enable_natpmp=no
enable_upnp=yes
secure_mode=no
force_igd_desc_v1=yes
system_uptime=yes
lease_file=$arg/miniupnpd.leases
uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b
upnp_table_name=kova
upnp_nat_table_name=kova
upnp_forward_chain=miniupnpd
upnp_nat_chain=prerouting_miniupnpd
upnp_nat_postrouting_chain=postrouting_miniupnpd
allow 1024-65535 10.77.1.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
  ip netns exec "$p-rtr" miniupnpd -f "$arg/miniupnpd.conf" -P "$arg/miniupnpd.run.pid" -d >"$arg/miniupnpd.log" 2>&1 &
  echo $! > "$arg/miniupnpd.pid"
  for i in $(seq 50); do
    grep -q "HTTP listening" "$arg/miniupnpd.log" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "miniupnpd did not start" >&2
  return 1
}

loss() {
  ip netns exec "$p-rtr" nft delete table ip lossy 2>/dev/null
  [ "$arg" = 0 ] && return 0
  ip netns exec "$p-rtr" nft -f - <<NFT
table ip lossy {
  chain forward { type filter hook forward priority -10; policy accept; numgen random mod 100 < $arg drop; }
}
NFT
}

pair() {
  set -e
  ip netns add "$p-host"; ip netns add "$p-gw"
  ip -n "$p-host" link add "$p-h0" type veth peer name "$p-g0" netns "$p-gw"
  ip -n "$p-host" addr add 10.77.9.2/24 dev "$p-h0"
  ip -n "$p-host" link set "$p-h0" up; ip -n "$p-host" link set lo up
  ip -n "$p-host" route add default via 10.77.9.1
  ip -n "$p-gw" addr add 10.77.9.1/24 dev "$p-g0"
  ip -n "$p-gw" addr add 10.77.9.5/24 dev "$p-g0"
  ip -n "$p-gw" link set "$p-g0" up; ip -n "$p-gw" link set lo up
}

unpair() {
  ip netns del "$p-host" 2>/dev/null
  ip netns del "$p-gw" 2>/dev/null
  return 0
}

case "$cmd" in
  pair) unpair; pair ;;
  unpair) unpair ;;
  up) down; up ;;
  down) down ;;
  loss) loss ;;
esac
