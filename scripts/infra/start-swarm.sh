#!/bin/bash
# start-swarm.sh: a two-node Docker Swarm on this one machine, for the Swarm back end's tests, made
# of the tests' own daemons only (scripts/infra/test-daemons.sh names every path, port and range):
#   manager: a dockerd in network namespace $TEST_SWARM_NS_MANAGER, whose Engine API with mutual TLS
#            (certificates in $TLS_DIR, from gen-tls-certs.sh) listens on 127.0.0.1:$TEST_SWARM_PORT
#            of the machine: listen-fd.py opens that socket here and hands it to the daemon;
#   worker:  a dockerd in network namespace $TEST_SWARM_NS_WORKER, joined as node.role==worker.
# Each has its own socket and pid file (under $TEST_SWARM_DIR), data root, exec root, cgroup parent
# and host name. The two talk over a veth pair on $TEST_SWARM_NET.0/24, which exists only between
# the two namespaces: the machine's own network, its iptables rules and any daemon of the user's
# are never touched. The namespaces have no default route and a resolv.conf naming 127.0.0.1, so
# nothing in them reaches beyond this machine. Overlay subnets come from $TEST_SWARM_OVERLAY_POOL.
#
# Kernels without IPVS (CONFIG_IP_VS unset) give ingress-published services a PublishedPort but
# nothing answers on it; the tests stand in for the routing mesh themselves.
#
# Idempotent: each step checks first. Needs scripts/deps/docker.apt and swarm.apt.
# Stop: stop-infra.sh (both daemons by their pid files, then the namespaces; --purge also drops
# their data).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/infra/test-daemons.sh
. "$HERE/test-daemons.sh"
MNS=$TEST_SWARM_NS_MANAGER WNS=$TEST_SWARM_NS_WORKER NET=$TEST_SWARM_NET
D=$TEST_SWARM_DIR
mkdir -p "$D"
M="docker -H unix://$D/manager.sock"
W="docker -H unix://$D/worker.sock"
unset DOCKER_HOST DOCKER_TLS_VERIFY DOCKER_CERT_PATH DOCKER_CONTEXT
ping_sock() { curl -sf --max-time 2 --unix-socket "$1" http://d/_ping >/dev/null 2>&1; }
tls_ok() { curl -sf --max-time 2 --cacert "$TLS_DIR/ca.pem" --cert "$TLS_DIR/cert.pem" \
             --key "$TLS_DIR/key.pem" "https://127.0.0.1:$TEST_SWARM_PORT/_ping" >/dev/null 2>&1; }

# 1. the two network namespaces and the veth pair between them (no default route in either)
for ns in "$MNS" "$WNS"; do
  ip netns list | awk '{print $1}' | grep -qx "$ns" || ip netns add "$ns"
  ip netns exec "$ns" ip link set lo up
  mkdir -p "/etc/netns/$ns"              # ip netns exec bind-mounts this
  echo "nameserver 127.0.0.1" > "/etc/netns/$ns/resolv.conf"
done
if ! ip netns exec "$MNS" ip link show "$MNS-0" >/dev/null 2>&1; then
  ip link add "$MNS-0" netns "$MNS" type veth peer name "$WNS-0" netns "$WNS"
  ip netns exec "$MNS" ip addr add "$NET.1/24" dev "$MNS-0"
  ip netns exec "$WNS" ip addr add "$NET.2/24" dev "$WNS-0"
  ip netns exec "$MNS" ip link set "$MNS-0" up
  ip netns exec "$WNS" ip link set "$WNS-0" up
fi

# start_node NAME NETNS HOSTNAME BRIDGE_ADDR POOL [PREFIX...]: a dockerd in NETNS with every file
# of its own; PREFIX (listen-fd.py and its address) runs first, in this namespace.
start_node() {
  local name=$1 ns=$2 host=$3 bip=$4 pool=$5; shift 5
  local sock=$D/$name.sock pid=$D/$name.pid hosts=(-H "unix://$D/$name.sock") tls=()
  ping_sock "$sock" && return 0
  [ -f "$pid" ] && ! kill -0 "$(cat "$pid")" 2>/dev/null && rm -f "$pid"
  mkdir -p "$TEST_DATA_DIR/swarm-$name" "$D/$name-exec"
  echo '{}' > "$D/$name.json"
  if [ $# -gt 0 ]; then
    hosts+=(-H fd://)
    tls=(--tlsverify --tlscacert "$TLS_DIR/ca.pem" --tlscert "$TLS_DIR/server-cert.pem" --tlskey "$TLS_DIR/server-key.pem")
  fi
  # The daemon reads the socket handed to it only when LISTEN_PID is its own pid: the shell that
  # sets it becomes the daemon.
  NS_HOSTNAME=$host DOCKER_SERVICE_PREFER_OFFLINE_IMAGE=1 \
    "$HERE/detach.sh" "$D/$name.log" "$@" "$HERE/in-netns.sh" "$ns" \
    sh -c 'LISTEN_PID=$$; export LISTEN_PID; exec dockerd "$@"' dockerd \
      --config-file "$D/$name.json" "${hosts[@]}" "${tls[@]}" --pidfile "$pid" \
      --data-root "$TEST_DATA_DIR/swarm-$name" --exec-root "$D/$name-exec" \
      --containerd-namespace "tessivar-swarm-$name" --containerd-plugins-namespace "tessivar-swarm-$name-plugins" \
      --storage-driver overlay2 --ip-masq=false --bip "$bip" --default-address-pool "base=$pool,size=24" \
      --cgroup-parent "tessivar-swarm-$name" &
  for _ in $(seq 1 200); do ping_sock "$sock" && return 0; sleep 0.1; done
  echo "the swarm $name's dockerd failed to start:" >&2; tail "$D/$name.log" >&2; exit 1
}

# 2. the manager, with its mutual-TLS listener on the machine's loopback
"$HERE/gen-tls-certs.sh" "$TLS_DIR" >/dev/null
start_node manager "$MNS" tessivar-swarm-manager 172.30.97.1/24 172.30.112.0/22 \
  "$HERE/listen-fd.py" "127.0.0.1:$TEST_SWARM_PORT"
tls_ok || { echo "the manager's mutual-TLS listener on 127.0.0.1:$TEST_SWARM_PORT does not answer" >&2; exit 1; }

# 3. swarm init (the manager advertises on the veth address)
# A manager whose swarm state survived a restart but could not come back ("pending" or "error")
# leaves and starts a new swarm.
M_STATE=$($M info --format '{{.Swarm.LocalNodeState}}')
if [ "$M_STATE" != active ] && [ "$M_STATE" != inactive ]; then
  $M swarm leave --force >/dev/null 2>&1 || true
fi
if [ "$($M info --format '{{.Swarm.LocalNodeState}}')" != active ]; then
  $M swarm init --advertise-addr "$NET.1" --listen-addr "$NET.1:2377" \
      --data-path-addr "$NET.1" --default-addr-pool "$TEST_SWARM_OVERLAY_POOL" >/dev/null
fi

# 4. the worker
start_node worker "$WNS" tessivar-swarm-worker 172.30.96.1/24 172.30.116.0/22

# 5. join as worker
# A worker whose data survived a restart of the daemons may still think it belongs to the swarm
# ("pending" or "error"): it leaves first, and the manager forgets worker nodes that are down.
W_STATE=$($W info --format '{{.Swarm.LocalNodeState}}')
if [ "$W_STATE" != active ] && [ "$W_STATE" != inactive ]; then
  $W swarm leave --force >/dev/null 2>&1 || true
  for node in $($M node ls --filter role=worker --format '{{.ID}} {{.Status}}' | awk '$2 != "Ready" {print $1}'); do
    $M node rm --force "$node" >/dev/null 2>&1 || true
  done
fi
if [ "$($W info --format '{{.Swarm.LocalNodeState}}')" != active ]; then
  $W swarm join --token "$($M swarm join-token -q worker)" --advertise-addr "$NET.2" \
     --listen-addr "$NET.2:2377" --data-path-addr "$NET.2" "$NET.1:2377" >/dev/null
fi

# 6. the worker runs the stand-in images (there is no registry); built again when they changed.
# NVIDIA's image stays missing on purpose: the tests use it as the image no node has.
mapfile -t missing < <(DOCKER="$W" "$HERE/stale-demo-images.sh" | grep -vx 'nvcr.io/nvidia/pytorch:25.08-py3' || true)
if [ ${#missing[@]} -gt 0 ]; then
  DOCKER="$W" "$HERE/build-test-image.sh" "${missing[@]}" >/dev/null
fi

# 7. both nodes ready
for _ in $(seq 1 100); do
  [ "$($M node ls --format '{{.Status}}' | grep -c Ready)" -ge 2 ] && break; sleep 0.1
done
[ "$($M node ls --format '{{.Status}}' | grep -c Ready)" -ge 2 ] || { $M node ls >&2; echo "swarm nodes not ready" >&2; exit 1; }
echo "swarm ready: manager $NET.1 in netns $MNS (mutual TLS on 127.0.0.1:$TEST_SWARM_PORT), worker $NET.2 in netns $WNS"
