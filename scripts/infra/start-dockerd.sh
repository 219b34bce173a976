#!/bin/bash
# start-dockerd.sh: the Docker back end tests' own dockerd (scripts/infra/test-daemons.sh names
# its paths): socket $TEST_DOCKERD_SOCK, pid file $TEST_DOCKERD_PID, data root $TEST_DOCKERD_DATA,
# exec root, configuration file and log under $TEST_DOCKERD_DIR, containerd namespace, cgroup parent and
# bridge of its own ($TEST_DOCKERD_BRIDGE with $TEST_DOCKERD_BRIDGE_ADDR, networks from
# $TEST_DOCKERD_POOL). It reads no /etc/docker/daemon.json, adds no iptables rules and leaves
# ip_forward alone: published ports go through docker-proxy, and containers get no way out of this
# machine. A daemon of the user's (on /var/run/docker.sock or elsewhere) is neither used nor touched.
# Idempotent: a daemon already answering on the socket is left as it is.
# Stop: scripts/infra/stop-infra.sh (by the pid file, never by name).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/infra/test-daemons.sh
. "$HERE/test-daemons.sh"
STORAGE_DRIVER=${STORAGE_DRIVER:-overlay2}
LOG=$TEST_DOCKERD_DIR/dockerd.log
mkdir -p "$TEST_DOCKERD_DIR/exec" "$TEST_DOCKERD_DATA"

ping() { curl -sf --max-time 2 --unix-socket "$TEST_DOCKERD_SOCK" http://d/_ping >/dev/null 2>&1; }
if ping; then echo "test dockerd already answering on $TEST_DOCKERD_SOCK"; exit 0; fi

command -v dockerd >/dev/null || { echo "dockerd missing: scripts/install-deps.sh all (package docker.io)" >&2; exit 1; }

# A pid file left by a killed daemon makes dockerd refuse to start.
if [ -f "$TEST_DOCKERD_PID" ] && ! kill -0 "$(cat "$TEST_DOCKERD_PID")" 2>/dev/null; then
  rm -f "$TEST_DOCKERD_PID"
fi
# Machines without a mounted cgroup hierarchy (bare containers, chroots) need one for dockerd.
if ! grep -qE ' cgroup2? ' /proc/mounts; then
  mount -t cgroup2 none /sys/fs/cgroup 2>/dev/null || true
fi
# A bridge of a name other than docker0 must exist before the daemon starts; it takes the
# bridge's address as its subnet.
if ! ip link show "$TEST_DOCKERD_BRIDGE" >/dev/null 2>&1; then
  ip link add "$TEST_DOCKERD_BRIDGE" type bridge
  ip addr add "$TEST_DOCKERD_BRIDGE_ADDR" dev "$TEST_DOCKERD_BRIDGE"
fi
ip link set "$TEST_DOCKERD_BRIDGE" up
echo '{}' > "$TEST_DOCKERD_DIR/daemon.json"

# DOCKER_SERVICE_PREFER_OFFLINE_IMAGE=1: no registry is asked about the stand-in images.
# shellcheck disable=SC2086
DOCKER_SERVICE_PREFER_OFFLINE_IMAGE=1 "$HERE/detach.sh" "$LOG" dockerd \
  --config-file "$TEST_DOCKERD_DIR/daemon.json" \
  -H "unix://$TEST_DOCKERD_SOCK" --pidfile "$TEST_DOCKERD_PID" \
  --data-root "$TEST_DOCKERD_DATA" --exec-root "$TEST_DOCKERD_DIR/exec" \
  --containerd-namespace tessivar-test --containerd-plugins-namespace tessivar-test-plugins \
  --cgroup-parent tessivar-test-dockerd \
  --storage-driver="$STORAGE_DRIVER" \
  --bridge "$TEST_DOCKERD_BRIDGE" --default-address-pool "base=$TEST_DOCKERD_POOL,size=24" \
  --iptables=false --ip6tables=false --ip-masq=false --ip-forward=false \
  ${DOCKERD_EXTRA:-} &
PID=$!
for _ in $(seq 1 300); do   # up to 30 s; typically well under a second
  if ping; then
    echo "test dockerd pid $(cat "$TEST_DOCKERD_PID") ready on $TEST_DOCKERD_SOCK (API $(curl -s --unix-socket "$TEST_DOCKERD_SOCK" http://d/version |
      sed -n 's/.*"ApiVersion":"\([^"]*\)".*/\1/p'))"
    exit 0
  fi
  kill -0 "$PID" 2>/dev/null || break
  sleep 0.1
done
echo "test dockerd failed to start; last log lines:" >&2
tail -20 "$LOG" >&2
exit 1
