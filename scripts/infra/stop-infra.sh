#!/bin/bash
# stop-infra.sh [--purge]: stops the daemons that the scripts here started for the tests (sshd, the
# Docker tests' dockerd, the swarm's manager and worker, the
# Slurm cluster's daemons and its own munged), by the pid files they
# wrote under the tests' own folders (never by name), and removes the swarm's and the second Slurm
# node's network namespaces and the test dockerd's bridge. A daemon the tests did not start, such as a dockerd on
# /var/run/docker.sock, has no pid file here and is never stopped. --purge also removes the ssh
# client drop-in and the test keys, makes the swarm's daemons leave the swarm first, and drops
# their images and containers.
# stop-infra.sh --list: prints the pids of those daemons that run now, one a line, and stops none.
# TESSIVAR_INFRA_KEEP="pid ...": these pids are left running (the test suite keeps the daemons
# that were already up when it began).
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/infra/test-daemons.sh
. "$HERE/test-daemons.sh"
MODE=${1:-}
stop_pidfile() {  # name pidfile
  local f=$2 p
  [ -f "$f" ] || return 0
  p=$(cat "$f")
  if [ "$MODE" = "--list" ]; then
    kill -0 "$p" 2>/dev/null && echo "$p"
    return 0
  fi
  case " ${TESSIVAR_INFRA_KEEP:-} " in *" $p "*) echo "left $1 ($p) running: it was up before"; return 0 ;; esac
  if kill -0 "$p" 2>/dev/null; then
    kill "$p"
    for _ in $(seq 1 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$p" 2>/dev/null; then kill -9 "$p"; echo "killed -9 $1 ($p)"; else echo "stopped $1 ($p)"; fi
  fi
  rm -f "$f"
}
stop_pidfile sshd "$SSH_DIR/sshd.pid"
if [ "$MODE" = "--purge" ]; then
  docker -H "unix://$TEST_SWARM_DIR/worker.sock" swarm leave --force >/dev/null 2>&1
  docker -H "unix://$TEST_SWARM_DIR/manager.sock" swarm leave --force >/dev/null 2>&1
fi
stop_pidfile swarm-worker "$TEST_SWARM_DIR/worker.pid"
stop_pidfile swarm-manager "$TEST_SWARM_DIR/manager.pid"
stop_pidfile dockerd "$TEST_DOCKERD_PID"
# The tests' own Slurm cluster (start-slurm.sh) and its own munged; a site's Slurm and the
# system's munged are never touched.
SLURM_DIR=${SLURM_DIR:-$INFRA_DIR/tslurm}
stop_pidfile slurmd-n2 "$SLURM_DIR/slurmd-n2.pid"
stop_pidfile slurmd-n1 "$SLURM_DIR/slurmd-n1.pid"
stop_pidfile slurmctld "$SLURM_DIR/slurmctld.pid"
stop_pidfile munged-slurm "$SLURM_DIR/munge/munged.pid"
[ "$MODE" = "--list" ] && exit 0
# The second Slurm node's namespace, unless its slurmd was left running above.
if [ -f "$SLURM_DIR/slurmd-n2.pid" ] && kill -0 "$(cat "$SLURM_DIR/slurmd-n2.pid")" 2>/dev/null; then
  echo "left network namespace tslnode2: its slurmd runs on"
elif ip netns list 2>/dev/null | grep -qw tslnode2; then
  ip link del tsl-host 2>/dev/null
  ip netns del tslnode2 2>/dev/null && echo "removed network namespace tslnode2"
fi
running() { [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }
# A namespace or bridge whose daemon was left running above stays: the daemon would be cut off.
for node in manager worker; do
  ns=$TEST_SWARM_NS_MANAGER
  [ $node = worker ] && ns=$TEST_SWARM_NS_WORKER
  if running "$TEST_SWARM_DIR/$node.pid"; then
    echo "left network namespace $ns: its dockerd runs on"
  else
    ip netns list 2>/dev/null | awk '{print $1}' | grep -qx "$ns" && ip netns del "$ns" 2>/dev/null && echo "removed network namespace $ns"
    rm -rf "/etc/netns/$ns"
  fi
done
if ! running "$TEST_DOCKERD_PID" && ip link show "$TEST_DOCKERD_BRIDGE" >/dev/null 2>&1; then
  ip link del "$TEST_DOCKERD_BRIDGE" && echo "removed bridge $TEST_DOCKERD_BRIDGE"
fi
if [ "$MODE" = "--purge" ]; then
  rm -f "/etc/ssh/ssh_config.d/80-tessivar-test-sshd-$SSH_PORT.conf"
  rm -rf "$SSH_DIR"
  echo "removed the ssh client drop-in and the test keys"
  for dir in "$TEST_DOCKERD_DATA" "$TEST_DATA_DIR/swarm-manager" "$TEST_DATA_DIR/swarm-worker"; do
    case $dir in "$TEST_DOCKERD_DATA") pid=$TEST_DOCKERD_PID ;; *manager) pid=$TEST_SWARM_DIR/manager.pid ;; *) pid=$TEST_SWARM_DIR/worker.pid ;; esac
    running "$pid" && continue
    # dockerd mounts its data root over itself; a daemon that was killed leaves that behind.
    awk -v d="$dir/" 'index($2 "/", d) == 1 {print $2}' /proc/mounts | sort -r | while read -r m; do umount -l "$m"; done
    rm -rf "$dir" && echo "removed $dir"
  done
fi
