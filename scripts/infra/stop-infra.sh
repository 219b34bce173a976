#!/bin/bash
# stop-infra.sh [--purge]: stops the daemons that the scripts here started (sshd, the swarm worker
# dockerd, the main dockerd, the test Slurm cluster's daemons and munged), by the pid files they
# wrote (never by name), and removes the swarm's and the Slurm node's network namespaces. --purge also removes the ssh client drop-in
# and the test keys, makes both daemons leave the swarm first, and drops the worker's data.
# stop-infra.sh --list: prints the pids of those daemons that run now, one a line, and stops none.
# TESSIVAR_INFRA_KEEP="pid ...": these pids are left running (the test suite keeps the daemons
# that were already up when it began, such as a dockerd that others share).
set -uo pipefail
INFRA_DIR=${INFRA_DIR:-/tmp/tessivar-infra}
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
stop_pidfile sshd "$INFRA_DIR/ssh/sshd.pid"
if [ "$MODE" = "--purge" ]; then
  docker -H unix:///var/run/docker-w1.sock swarm leave --force >/dev/null 2>&1
  docker -H unix:///var/run/docker.sock swarm leave --force >/dev/null 2>&1
fi
stop_pidfile dockerd-w1 /var/run/docker-w1.pid
stop_pidfile dockerd /var/run/docker.pid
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
# The swarm worker's namespace (start-swarm.sh), unless its dockerd was left running above: a
# worker cut off from its namespace stays up but can never reach the manager again.
worker_kept=
if [ -f /var/run/docker-w1.pid ] && kill -0 "$(cat /var/run/docker-w1.pid)" 2>/dev/null; then worker_kept=1; fi
if [ -n "$worker_kept" ]; then
  echo "left network namespace tsw1: its dockerd runs on"
elif ip netns list 2>/dev/null | grep -qw tsw1; then
  ip link del tsw-h 2>/dev/null
  ip netns del tsw1 2>/dev/null && echo "removed network namespace tsw1"
fi
[ -n "$worker_kept" ] || rm -rf /etc/netns/tsw1
if [ "$MODE" = "--purge" ]; then
  rm -f /etc/ssh/ssh_config.d/90-tessivar-test-sshd.conf
  rm -rf "$INFRA_DIR/ssh" /var/lib/docker-w1 /var/run/docker-w1
  echo "removed the ssh client drop-in and the test keys"
fi
