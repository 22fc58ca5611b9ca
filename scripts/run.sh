#!/usr/bin/env bash
# Runs the daemon in the foreground as root, with the log filter QUARNRTD_LOG
# (default: info). The daemon is build/release/quarnrtd, built first by
# `scripts/setup.sh --daemon`; QUARNRTD_BIN names another one instead and
# skips the set-up.
#
# With /etc/quarnrtd/ospfv2.toml on the host, the daemon runs on the host,
# on the interfaces that file names: it joins the host's network.
#
# Without it, the host's network and /etc are not touched: the daemon runs
# in a lab of two network namespaces of its own, "quarnrtd-run" (the daemon)
# and "quarnrtd-run-frr" (an FRR peer), joined by a veth line on 10.200.0.0/24;
# FRR announces 10.201.0.1/32. The daemon's /etc/quarnrtd and /tmp are
# private to it (the first on an overlay of /etc, so the host's /etc does
# not change). How to read its views is printed first. Ctrl-C stops it and
# removes the lab. FRR is installed when missing, and its services are then
# disabled again (Debian enables them for the next boot on installation),
# so that nothing of it starts with the host.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

if [ "$(id -u)" -ne 0 ]; then
  exec sudo -E bash "$0" "$@"
fi

bin=${QUARNRTD_BIN:-}
if [ -z "$bin" ]; then
  bash scripts/setup.sh --daemon
  bin=$PWD/build/release/quarnrtd
fi
export QUARNRTD_LOG="${QUARNRTD_LOG:-info}"
conf=/etc/quarnrtd/ospfv2.toml

if [ -e "$conf" ]; then
  exec "$bin"
fi

# ---------------------------------------------------------------- the lab

install_packages "${PACKAGES_LAB[@]}"

ns=quarnrtd-run
peer=quarnrtd-run-frr
for n in "$ns" "$peer"; do
  if [ -e "/run/netns/$n" ]; then
    echo "run: namespace $n exists already (another scripts/run.sh?); remove it with: ip netns del $n" >&2
    exit 1
  fi
done

work=$(mktemp -d /tmp/quarnrtd-run.XXXXXX)
daemon_pid=
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$daemon_pid" ]; then
    kill -TERM "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  local f pid
  for f in "$work"/frr/*.pid; do
    [ -e "$f" ] || continue
    pid=$(cat "$f" 2>/dev/null || true)
    [ -n "$pid" ] || continue
    kill -TERM "$pid" 2>/dev/null || true
    # The directory each FRR daemon makes and leaves behind, written to
    # until it has exited.
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    rm -rf "/var/tmp/frr/$(basename "$f" .pid).$pid"
  done
  ip netns del "$ns" 2>/dev/null || true
  ip netns del "$peer" 2>/dev/null || true
  rm -rf "$work"
  echo "run: lab removed"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for n in "$ns" "$peer"; do
  ip netns add "$n"
  ip -n "$n" link set lo up
  ip netns exec "$n" sysctl -q -w net.ipv4.ip_forward=1 net.ipv4.conf.all.rp_filter=0 \
    net.ipv4.conf.default.rp_filter=0
done
ip link add qrun0 netns "$ns" type veth peer name qrun1 netns "$peer"
ip -n "$ns" addr add 10.200.0.1/24 dev qrun0
ip -n "$ns" link set qrun0 up
ip -n "$peer" addr add 10.200.0.2/24 dev qrun1
ip -n "$peer" link set qrun1 up
ip -n "$peer" addr add 10.201.0.1/32 dev lo

# FRR, as user frr in a directory of its own.
mkdir "$work/frr"
printf 'hostname peer\n!\n' >"$work/frr/zebra.conf"
cat >"$work/frr/ospfd.conf" <<'EOF'
hostname peer
!
interface qrun1
 ip ospf area 0.0.0.0
 ip ospf network broadcast
 ip ospf hello-interval 2
 ip ospf dead-interval 8
!
interface lo
 ip ospf area 0.0.0.0
 ip ospf passive
!
router ospf
 ospf router-id 10.201.0.1
 timers throttle spf 0 50 500
!
EOF
chmod 0755 "$work"
chown -R frr:frr "$work/frr"
for d in zebra ospfd; do
  ip netns exec "$peer" "/usr/lib/frr/$d" -d -f "$work/frr/$d.conf" -i "$work/frr/$d.pid" \
    --log "file:$work/frr/$d.log" -z "$work/frr/zserv.api" --vty_socket "$work/frr" -P 0
  if [ "$d" = zebra ]; then
    for _ in $(seq 100); do [ -S "$work/frr/zserv.api" ] && break; sleep 0.1; done
  fi
done

# The daemon's configuration: the line to FRR in area 0.
mkdir "$work/conf"
cat >"$work/conf/ospfv2.toml" <<'EOF'
[ospf_v2]
router_id = "10.200.0.1"

[[ospf_v2.area]]
area_id = "0.0.0.0"

[[ospf_v2.area.intf]]
name = "qrun0"
hello_interval = 2
dead_interval = 8
EOF

cat <<EOF
run: the daemon runs in namespace $ns beside FRR (namespace $peer), on the line
run: 10.200.0.0/24 (interface qrun0); nothing of this host is used. Within 10 s
run: or so FRR is Full and the daemon has a route to 10.201.0.1/32. Its views:
run:   ip netns exec $ns curl -s 'http://127.0.0.1:8000/ospfv2/area?area_id=0.0.0.0/intf/neigh/json-pretty'
run:   ip netns exec $ns curl -s http://127.0.0.1:8000/ribv4/prefix/json-pretty
run: FRR's: vtysh --vty_socket $work/frr -c 'show ip ospf neighbor'
run: To run it for real: copy etc/ospfv2.toml to $conf, edit it (the
run: interface names, the areas), then run scripts/run.sh again: the daemon
run: then runs on this host's interfaces. Ctrl-C stops the lab and removes it.
EOF

# A private /etc/quarnrtd on an overlay of /etc, and a private /tmp.
private_conf="(mount -t tmpfs quarnrtd-mnt /mnt && mkdir /mnt/upper /mnt/work && \
mount -t overlay quarnrtd-etc -o lowerdir=/etc,upperdir=/mnt/upper,workdir=/mnt/work /etc) || exit 1; \
mkdir -p /etc/quarnrtd; mount -t tmpfs quarnrtd-conf /etc/quarnrtd"
ip netns exec "$ns" sh -c "set -e; $private_conf; cp \"\$1\"/ospfv2.toml /etc/quarnrtd/; \
mount -t tmpfs quarnrtd-tmp /tmp; exec env QUARNRTD_LOG=\"\$2\" \"\$3\"" \
  sh "$work/conf" "$QUARNRTD_LOG" "$bin" &
daemon_pid=$!
wait "$daemon_pid" || true
daemon_pid=
