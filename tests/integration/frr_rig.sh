#!/usr/bin/env bash
# Two FRR routers for the FRR driver's integration test, each in its own network and mount
# namespace (private /etc/frr and /var/run/frr), joined by a veth pair:
#   r1 198.51.100.1/30 AS 65001 (zebra, bgpd, staticd): the router under test
#   r2 198.51.100.2/30 AS 65002 (zebra, bgpd): its BGP peer, announcing 203.0.113.0/24
# FRR's own service is never started. Needs root.
#   frr_rig.sh start DIR    prints nothing; DIR/r1/ns.pid is the process whose namespaces r1 runs in
#   frr_rig.sh stop DIR     ends every process the rig started (by their pid files)
#   frr_rig.sh stop-bgpd DIR  ends r1's bgpd only
#   frr_rig.sh refresh-start DIR  r1 asks r2 for its routes again (route refresh) every 0.2 s, so
#                                 UPDATEs keep arriving while a test loads configuration
#   frr_rig.sh refresh-stop DIR   ends that
#   frr_rig.sh vtysh DIR ARGS...  r1's vtysh with ARGS, as root inside r1's namespaces
#   frr_rig.sh exec DIR CMD...    CMD as root inside r1's namespaces (ip, sysctl)
set -euo pipefail
cmd=$1
dir=$2
frr=/usr/lib/frr

holder() {  # $1 router dir: a process holding fresh net+mount namespaces with FRR's dirs private
  local r=$1
  unshare --net --mount --uts --propagation private --fork -- bash -c "
    hostname '$(basename "$r")'
    mount --bind '$r/etc' /etc/frr
    mount --bind '$r/run' /var/run/frr
    ip link set lo up
    echo \$\$ > '$r/ns.pid.tmp' && mv '$r/ns.pid.tmp' '$r/ns.pid'
    exec sleep 100000" </dev/null >/dev/null 2>&1 &
  for _ in $(seq 100); do [ -s "$r/ns.pid" ] && return 0; sleep 0.05; done
  echo "namespace holder for $r did not start" >&2
  return 1
}

in_ns() {  # $1 router dir, rest: command
  local r=$1
  shift
  nsenter -t "$(cat "$r/ns.pid")" -n -m -- "$@"
}

start_daemon() {  # $1 router dir, $2 daemon; its log (a crash writes its backtrace there) in $1/log
  in_ns "$1" "$frr/$2" -d -F traditional -A 127.0.0.1 -u frr -g frr \
    --log "file:$1/log/$2.log" --log-level debugging >>"$1/daemons.log" 2>&1
}

wait_vtysh() {
  for _ in $(seq 100); do
    if in_ns "$1" vtysh -c 'show daemons' 2>/dev/null | grep -q "$2"; then return 0; fi
    sleep 0.1
  done
  echo "vtysh of $1 does not see $2" >&2
  return 1
}

case "$cmd" in
start)
  for r in r1 r2; do
    mkdir -p "$dir/$r/etc" "$dir/$r/run" "$dir/$r/log"
    printf 'service integrated-vtysh-config\n' >"$dir/$r/etc/vtysh.conf"
  done
  cat >"$dir/r1/etc/frr.conf" <<'CONF'
frr defaults traditional
!
ip route 10.99.0.0/16 blackhole
!
router bgp 65001
 bgp router-id 10.0.0.1
 no bgp ebgp-requires-policy
 neighbor 198.51.100.2 remote-as 65002
 neighbor 198.51.100.2 description peer r2
 !
 address-family ipv4 unicast
  redistribute static
  neighbor 198.51.100.2 route-map RM-OLD out
 exit-address-family
exit
!
ip prefix-list PL-OLD seq 5 permit 10.99.0.0/16
ip prefix-list LOCAL-KEEP seq 5 permit 10.0.0.0/8
!
route-map RM-OLD permit 10
 match ip address prefix-list PL-OLD
exit
!
route-map LOCAL-MAP permit 10
exit
!
CONF
  cat >"$dir/r2/etc/frr.conf" <<'CONF'
frr defaults traditional
!
ip route 203.0.113.0/24 blackhole
!
router bgp 65002
 bgp router-id 10.0.0.2
 no bgp ebgp-requires-policy
 neighbor 198.51.100.1 remote-as 65001
 !
 address-family ipv4 unicast
  redistribute static
 exit-address-family
exit
!
CONF
  for r in r1 r2; do
    printf 'zebra=yes\nbgpd=yes\nstaticd=yes\n' >"$dir/$r/etc/daemons"
    chown -R frr:frr "$dir/$r/etc" "$dir/$r/run" "$dir/$r/log"
    chmod 0750 "$dir/$r/etc" "$dir/$r/run" "$dir/$r/log"
    holder "$dir/$r"
  done
  # veth names live in the root namespace until moved: unique per rig, so rigs run side by side
  a="nbra$$"
  b="nbrb$$"
  ip link add "$a" type veth peer name "$b"
  if ! ip link set "$a" netns "$(cat "$dir/r1/ns.pid")" ||
    ! ip link set "$b" netns "$(cat "$dir/r2/ns.pid")"; then
    ip link del "$a" 2>/dev/null || ip link del "$b" 2>/dev/null || true
    exit 1
  fi
  in_ns "$dir/r1" ip link set "$a" name eth1
  in_ns "$dir/r2" ip link set "$b" name eth1
  in_ns "$dir/r1" ip addr add 198.51.100.1/30 dev eth1
  in_ns "$dir/r2" ip addr add 198.51.100.2/30 dev eth1
  in_ns "$dir/r1" ip link set eth1 up
  in_ns "$dir/r2" ip link set eth1 up
  for r in r1 r2; do
    start_daemon "$dir/$r" zebra
    wait_vtysh "$dir/$r" zebra
    start_daemon "$dir/$r" staticd
    start_daemon "$dir/$r" bgpd
    wait_vtysh "$dir/$r" bgpd
    # the boot-time load of the integrated configuration, as FRR's own start-up does it
    in_ns "$dir/$r" vtysh -b >>"$dir/$r/daemons.log" 2>&1
  done
  ;;
refresh-start)
  in_ns "$dir/r1" bash -c 'echo $$ >"$1/refresh.pid.tmp" && mv "$1/refresh.pid.tmp" "$1/refresh.pid"
    while :; do vtysh -c "clear bgp * soft in" >/dev/null 2>&1; sleep 0.2; done' - "$dir/r1" \
    </dev/null >/dev/null 2>&1 &
  for _ in $(seq 100); do [ -s "$dir/r1/refresh.pid" ] && exit 0; sleep 0.05; done
  echo "route refresh loop did not start" >&2
  exit 1
  ;;
refresh-stop)
  if [ -s "$dir/r1/refresh.pid" ]; then kill "$(cat "$dir/r1/refresh.pid")" 2>/dev/null || true; fi
  rm -f "$dir/r1/refresh.pid"
  ;;
vtysh)
  shift 2
  in_ns "$dir/r1" vtysh "$@"
  ;;
exec)
  shift 2
  in_ns "$dir/r1" "$@"
  ;;
stop-bgpd)
  [ -s "$dir/r1/run/bgpd.pid" ] && kill "$(cat "$dir/r1/run/bgpd.pid")" 2>/dev/null || true
  ;;
stop)
  if [ -s "$dir/r1/refresh.pid" ]; then kill "$(cat "$dir/r1/refresh.pid")" 2>/dev/null || true; fi
  for r in r1 r2; do
    for d in bgpd staticd zebra; do
      if [ -s "$dir/$r/run/$d.pid" ]; then kill "$(cat "$dir/$r/run/$d.pid")" 2>/dev/null || true; fi
    done
    if [ -s "$dir/$r/ns.pid" ]; then kill "$(cat "$dir/$r/ns.pid")" 2>/dev/null || true; fi
  done
  ;;
*)
  echo "usage: $0 start|stop|stop-bgpd|refresh-start|refresh-stop|vtysh|exec DIR" >&2
  exit 2
  ;;
esac
