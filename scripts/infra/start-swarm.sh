#!/bin/bash
# start-swarm.sh: a two-node Docker Swarm on this one machine, for the Swarm back end's tests.
#   manager: the main test dockerd (start-dockerd.sh), which also serves the Engine API with mutual
#            TLS on tcp://127.0.0.1:2376 (certificates in $TLS_DIR, from gen-tls-certs.sh);
#   worker:  a second dockerd inside network namespace $NS (own data-root, exec-root, pid file,
#            socket, cgroup parent and host name), joined as node.role==worker.
# The two talk over a veth pair on a private /24 that exists only between the root namespace and
# $NS. The namespace has no default route and a resolv.conf naming 127.0.0.1, so nothing in it
# reaches beyond this machine. Overlay subnets come from 10.213.128.0/17.
#
# The manager daemon is shared with the Docker back end's tests, so this script never restarts it:
# when it runs without the mutual-TLS listener the script stops with a message, unless
# SWARM_RESTART_DOCKERD=1 allows the restart (for a machine where nothing else uses the daemon).
#
# Kernels without IPVS (CONFIG_IP_VS unset) give ingress-published services a PublishedPort but
# nothing answers on it; the tests stand in for the routing mesh themselves.
#
# Idempotent: each step checks first. Needs scripts/deps/docker.apt and swarm.apt.
# Stop: stop-infra.sh (the worker by its pid file; --purge also leaves the swarm and drops the
# namespace).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
INFRA_DIR=${INFRA_DIR:-/tmp/tessivar-infra}
NS=${NS:-tsw1}
NET=${NET:-10.213.77}            # /24 prefix: .1 root side, .2 worker
TLS_DIR=${TLS_DIR:-$INFRA_DIR/tls}
W_SOCK=/var/run/docker-w1.sock
W_ROOT=/var/lib/docker-w1
W_EXEC=/var/run/docker-w1
W_PID=/var/run/docker-w1.pid
LOGDIR=$INFRA_DIR/logs
mkdir -p "$LOGDIR"
M="docker -H unix:///var/run/docker.sock"
W="docker -H unix://$W_SOCK"
ping_sock() { curl -sf --max-time 2 --unix-socket "$1" http://d/_ping >/dev/null 2>&1; }
tls_ok() { curl -sf --max-time 2 --cacert "$TLS_DIR/ca.pem" --cert "$TLS_DIR/cert.pem" \
             --key "$TLS_DIR/key.pem" https://127.0.0.1:2376/_ping >/dev/null 2>&1; }

# 1. network namespace and veth pair (no default route inside)
ip netns list | grep -qw "$NS" || ip netns add "$NS"
if ! ip link show tsw-h >/dev/null 2>&1; then
  ip link add tsw-h type veth peer name tsw-w
  ip link set tsw-w netns "$NS"
  ip addr add "$NET.1/24" dev tsw-h
  ip link set tsw-h up
  ip netns exec "$NS" ip addr add "$NET.2/24" dev tsw-w
  ip netns exec "$NS" ip link set tsw-w up
  ip netns exec "$NS" ip link set lo up
fi
mkdir -p "/etc/netns/$NS"                # ip netns exec bind-mounts this
echo "nameserver 127.0.0.1" > "/etc/netns/$NS/resolv.conf"

# 2. the manager: the main dockerd with its mutual-TLS listener, and the stand-in images
"$HERE/gen-tls-certs.sh" "$TLS_DIR" >/dev/null
if ping_sock /var/run/docker.sock && ! tls_ok; then
  if [ "${SWARM_RESTART_DOCKERD:-0}" != 1 ]; then
    echo "the running dockerd has no mutual-TLS listener on 127.0.0.1:2376 with the certificates in" \
         "$TLS_DIR; stop it (stop-infra.sh) and start it again with start-dockerd.sh," \
         "or set SWARM_RESTART_DOCKERD=1" >&2
    exit 1
  fi
  echo "restarting the main dockerd with its mutual-TLS listener"
  P=$(cat /var/run/docker.pid); kill "$P"
  for _ in $(seq 1 100); do kill -0 "$P" 2>/dev/null || break; sleep 0.1; done
fi
TLS_DIR=$TLS_DIR "$HERE/start-docker-infra.sh" >/dev/null
tls_ok || { echo "the mutual-TLS listener does not answer" >&2; exit 1; }

# 3. swarm init (the manager advertises on the veth address)
# A manager whose swarm state survived a restart but could not come back (its address on the veth
# was gone when the daemon started: "pending" or "error") leaves and starts a new swarm.
M_STATE=$($M info --format '{{.Swarm.LocalNodeState}}')
if [ "$M_STATE" != active ] && [ "$M_STATE" != inactive ]; then
  $M swarm leave --force >/dev/null 2>&1 || true
fi
if [ "$($M info --format '{{.Swarm.LocalNodeState}}')" != active ]; then
  $M swarm init --advertise-addr "$NET.1" --listen-addr "$NET.1:2377" \
      --data-path-addr "$NET.1" --default-addr-pool 10.213.128.0/17 >/dev/null
fi

# 4. the worker dockerd inside the namespace
if ! ping_sock "$W_SOCK"; then
  [ -f "$W_PID" ] && ! kill -0 "$(cat "$W_PID")" 2>/dev/null && rm -f "$W_PID"
  mkdir -p "$W_ROOT"
  NS_HOSTNAME=swarm-worker1 DOCKER_SERVICE_PREFER_OFFLINE_IMAGE=1 \
    "$HERE/detach.sh" "$LOGDIR/dockerd-w1.log" "$HERE/in-netns.sh" "$NS" \
    dockerd -H "unix://$W_SOCK" --data-root "$W_ROOT" --exec-root "$W_EXEC" \
      --pidfile "$W_PID" --storage-driver overlay2 --ip-masq=false \
      --bip 172.30.98.1/24 --default-address-pool base=172.30.104.0/22,size=24 \
      --cgroup-parent docker-w1 &
  for _ in $(seq 1 150); do ping_sock "$W_SOCK" && break; sleep 0.1; done
  ping_sock "$W_SOCK" || { echo "worker dockerd failed:" >&2; tail "$LOGDIR/dockerd-w1.log" >&2; exit 1; }
fi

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

# 6. the worker needs the stand-in images locally (no registry); copied again when they changed.
# NVIDIA's image stays missing on purpose: the tests use it as the image no node has.
while read -r image _; do
  [ "$image" = "nvcr.io/nvidia/pytorch:25.08-py3" ] && continue
  MID=$($M image inspect -f '{{.Id}}' "$image" 2>/dev/null || true)
  if [ -n "$MID" ] && [ "$MID" != "$($W image inspect -f '{{.Id}}' "$image" 2>/dev/null || true)" ]; then
    $M save "$image" | $W load >/dev/null
  fi
done < <(sed -e 's/#.*//' "$HERE/catalogue-images.txt" | awk 'NF')

# 7. both nodes ready
for _ in $(seq 1 100); do
  [ "$($M node ls --format '{{.Status}}' | grep -c Ready)" -ge 2 ] && break; sleep 0.1
done
[ "$($M node ls --format '{{.Status}}' | grep -c Ready)" -ge 2 ] || { $M node ls >&2; echo "swarm nodes not ready" >&2; exit 1; }
echo "swarm ready: manager $NET.1 (mutual TLS on 127.0.0.1:2376), worker $NET.2 in netns $NS"
