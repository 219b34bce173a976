#!/usr/bin/env bash
# A Docker daemon of the reliability checks' own, so that they may pause (SIGSTOP), kill and
# restart it without touching the shared one: its own socket, data and exec roots, pid file,
# bridge (tessrel0, 172.31.251.1/24) and cgroup parent; no iptables rules (published ports go
# through docker-proxy) and no masquerading.
#   private_dockerd.sh start DIR   starts it (or reports it running) and waits for /_ping
#   private_dockerd.sh stop DIR    stops it (SIGCONT first, in case it was paused), removes the
#                                  bridge and unmounts what it left under DIR; DIR stays
# The socket is DIR/docker.sock, the pid file DIR/docker.pid, the log DIR/dockerd.log.
# PRIVATE_DOCKERD_BRIDGE, PRIVATE_DOCKERD_CIDR and PRIVATE_DOCKERD_CGROUP give another test's
# daemon a bridge, address range and cgroup parent of its own.
set -euo pipefail
cmd=$1
DIR=$2
BRIDGE=${PRIVATE_DOCKERD_BRIDGE:-tessrel0}
CIDR=${PRIVATE_DOCKERD_CIDR:-172.31.251.1/24}
CGROUP=${PRIVATE_DOCKERD_CGROUP:-tessivar-reltest}
SOCK="$DIR/docker.sock"
PIDFILE="$DIR/docker.pid"

ping() { curl -sf --max-time 2 --unix-socket "$SOCK" http://d/_ping >/dev/null 2>&1; }

case "$cmd" in
start)
  mkdir -p "$DIR/root" "$DIR/exec"
  if ping; then echo "private dockerd already answering on $SOCK"; exit 0; fi
  if ! ip link show "$BRIDGE" >/dev/null 2>&1; then
    ip link add "$BRIDGE" type bridge
    ip addr add "$CIDR" dev "$BRIDGE"
  fi
  ip link set "$BRIDGE" up
  # A daemon that was killed leaves its containers' shims and perhaps its containerd behind, bound
  # to the old socket; the next containerd in the same exec root can then time out. End them first,
  # and give a slow start one more try.
  for attempt in 1 2; do
    pkill -9 -f -- "$DIR/exec/containerd/containerd" 2>/dev/null || true
    sleep 0.5
    rm -f "$PIDFILE" "$DIR/exec/containerd/containerd.sock" "$DIR/exec/containerd/containerd.sock.ttrpc"
    setsid dockerd -H "unix://$SOCK" --data-root "$DIR/root" --exec-root "$DIR/exec" --pidfile "$PIDFILE" \
      --bridge "$BRIDGE" --iptables=false --ip-masq=false --ip6tables=false --cgroup-parent "$CGROUP" \
      --storage-driver overlay2 </dev/null >>"$DIR/dockerd.log" 2>&1 &
    started=$!
    for _ in $(seq 1 300); do
      if ping; then echo "private dockerd pid $(cat "$PIDFILE") ready on $SOCK"; exit 0; fi
      kill -0 "$started" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$started" 2>/dev/null || true
    wait "$started" 2>/dev/null || true
  done
  echo "private dockerd failed to start; last log lines:" >&2
  tail -20 "$DIR/dockerd.log" >&2
  exit 1
  ;;
stop)
  if [ -f "$PIDFILE" ]; then
    pid=$(cat "$PIDFILE")
    if kill -0 "$pid" 2>/dev/null; then
      kill -CONT "$pid" || true
      kill "$pid" || true
      for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
  fi
  ip link del "$BRIDGE" 2>/dev/null || true
  # dockerd mounts its data root over itself (and a daemon that was killed leaves that behind).
  awk -v d="$DIR/" 'index($2, d) == 1 {print $2}' /proc/mounts | sort -r | while read -r m; do
    umount -l "$m" || true
  done
  ;;
*)
  echo "usage: $0 start|stop DIR" >&2
  exit 2
  ;;
esac
