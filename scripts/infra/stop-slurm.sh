#!/bin/bash
# stop-slurm.sh: stops what start-slurm.sh started (slurmd n2 and n1, slurmctld, the cluster's own
# munged), by the pid files under $SLURM_DIR (default $INFRA_DIR/tslurm), never by name, and
# removes the second node's network namespace and veth pair. Any other Slurm or munged on this
# machine is left alone. --purge also drops the cluster's state, key and logs.
# TESSIVAR_INFRA_KEEP="pid ...": these pids are left running (and then the namespace too).
set -uo pipefail
SD=${SLURM_DIR:-${INFRA_DIR:-/tmp/tessivar-infra}/tslurm}
kept=
for f in "$SD/slurmd-n2.pid" "$SD/slurmd-n1.pid" "$SD/slurmctld.pid" "$SD/munge/munged.pid"; do
  [ -f "$f" ] || continue
  pid=$(cat "$f")
  case " ${TESSIVAR_INFRA_KEEP:-} " in *" $pid "*) echo "left $(basename "$f" .pid) ($pid) running: it was up before"; kept=1; continue ;; esac
  if kill "$pid" 2>/dev/null; then
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then kill -9 "$pid"; fi
    echo "stopped $(basename "$f" .pid) ($pid)"
  fi
  rm -f "$f"
done
if [ -z "$kept" ]; then
  ip link del tsl-host 2>/dev/null
  ip netns del tslnode2 2>/dev/null && echo "removed network namespace tslnode2"
fi
[ "${1:-}" = "--purge" ] && [ -z "$kept" ] && rm -rf "$SD"
exit 0
