#!/bin/bash
# start-dockerd.sh: starts Debian's dockerd (docker.io, Engine API 1.41) in the background without
# systemd and waits until it answers /_ping. Idempotent: a daemon that already answers on the
# socket is left alone. Needs the packages of scripts/deps/docker.apt.
#
# Environment (all optional):
#   DOCKER_SOCK     socket path                  default /var/run/docker.sock
#   STORAGE_DRIVER  overlay2 | vfs | ...          default overlay2
#   DOCKERD_EXTRA   more dockerd flags
#   INFRA_DIR       logs and state of test daemons default /tmp/tessivar-infra
#   TLS_DIR         certificates (gen-tls-certs.sh, made when missing) for the second listener on
#                   tcp://127.0.0.1:${TLS_PORT:-2376} with mutual TLS; default $INFRA_DIR/tls.
#                   TLS_DIR= (empty) starts the daemon on its socket alone.
#
# The mutual-TLS listener is there from the start because the Swarm back end's tests reach the
# same daemon (the swarm manager) through it: the daemon is shared by every test, so no test may
# restart it with other flags under another one.
#
# Containers get no NAT to the outside (--ip-masq=false) and the bridges use fixed private subnets
# that exist only on this machine; published ports still work through docker-proxy.
# Stop: scripts/infra/stop-infra.sh (by the pid file, never by name).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
DOCKER_SOCK=${DOCKER_SOCK:-/var/run/docker.sock}
STORAGE_DRIVER=${STORAGE_DRIVER:-overlay2}
LOG=${INFRA_DIR:-/tmp/tessivar-infra}/logs/dockerd.log
mkdir -p "$(dirname "$LOG")"

ping() { curl -sf --max-time 2 --unix-socket "$DOCKER_SOCK" http://d/_ping >/dev/null 2>&1; }
if ping; then echo "dockerd already answering on $DOCKER_SOCK"; exit 0; fi

command -v dockerd >/dev/null || { echo "dockerd missing: scripts/install-deps.sh all (package docker.io)" >&2; exit 1; }

# A pid file left by a killed daemon makes dockerd refuse to start.
if [ -f /var/run/docker.pid ] && ! kill -0 "$(cat /var/run/docker.pid)" 2>/dev/null; then
  rm -f /var/run/docker.pid
fi
# Machines without a mounted cgroup hierarchy (bare containers, chroots) need one for dockerd.
if ! grep -qE ' cgroup2? ' /proc/mounts; then
  mount -t cgroup2 none /sys/fs/cgroup 2>/dev/null || true
fi

TLS_DIR=${TLS_DIR-${INFRA_DIR:-/tmp/tessivar-infra}/tls}
TLS_FLAGS=()
if [ -n "$TLS_DIR" ]; then
  "$HERE/gen-tls-certs.sh" "$TLS_DIR" >/dev/null
  TLS_FLAGS=(-H "tcp://127.0.0.1:${TLS_PORT:-2376}" --tlsverify --tlscacert "$TLS_DIR/ca.pem"
             --tlscert "$TLS_DIR/server-cert.pem" --tlskey "$TLS_DIR/server-key.pem")
fi

# DOCKER_SERVICE_PREFER_OFFLINE_IMAGE=1: a swarm task uses the local image instead of first asking
# a registry (there is none for the stand-in images).
# shellcheck disable=SC2086
DOCKER_SERVICE_PREFER_OFFLINE_IMAGE=1 "$HERE/detach.sh" "$LOG" dockerd \
  -H "unix://$DOCKER_SOCK" "${TLS_FLAGS[@]}" \
  --storage-driver="$STORAGE_DRIVER" \
  --ip-masq=false \
  --bip=172.30.99.1/24 \
  --default-address-pool base=172.30.100.0/22,size=24 \
  ${DOCKERD_EXTRA:-} &
PID=$!
for _ in $(seq 1 300); do   # up to 30 s; typically well under a second
  if ping; then
    echo "dockerd pid $PID ready on $DOCKER_SOCK (API $(curl -s --unix-socket "$DOCKER_SOCK" http://d/version |
      sed -n 's/.*"ApiVersion":"\([^"]*\)".*/\1/p'))"
    exit 0
  fi
  kill -0 "$PID" 2>/dev/null || break
  sleep 0.1
done
echo "dockerd failed to start; last log lines:" >&2
tail -20 "$LOG" >&2
exit 1
