#!/bin/bash
# stop-infra.sh [--purge]: stops the daemons that the scripts here started, by the pid files they
# wrote (never by name). --purge also removes the ssh client drop-in and the test keys.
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
stop_pidfile dockerd /var/run/docker.pid
[ "$MODE" = "--list" ] && exit 0
if [ "$MODE" = "--purge" ]; then
  rm -f /etc/ssh/ssh_config.d/90-tessivar-test-sshd.conf
  rm -rf "$INFRA_DIR/ssh"
  echo "removed the ssh client drop-in and the test keys"
fi
