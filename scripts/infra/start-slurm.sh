#!/bin/bash
# start-slurm.sh: a single-node Slurm cluster (munged, slurmctld, slurmd) without systemd, and the
# `apptainer` stand-in where its batch jobs find it, for `tessivar -slurm` and its tests.
#
# Packages: scripts/deps/slurm.apt (slurm-wlm brings slurmctld, slurmd, the client tools and
# munge, whose postinst writes /etc/munge/munge.key), installed by scripts/install-deps.sh all.
#
# Writes /etc/slurm/slurm.conf (where sbatch, squeue and scancel look without SLURM_CONF) unless
# one not written by this script is there; state, spool, logs and pid files go under $SLURM_DIR
# (default $INFRA_DIR/slurm). One node "localhost" (NodeAddr 127.0.0.1) with $SLURM_CPUS CPUs
# (default: this host's count), one default partition "debug", no accounting, no cgroups. The
# daemons run as root, in their own sessions (detach.sh). Idempotent: daemons that run already
# are left alone, so the same call brings back a slurmctld that was stopped (its jobs survive:
# the state is kept).
# Stop: scripts/infra/stop-infra.sh (by pid file).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
SD=${SLURM_DIR:-${INFRA_DIR:-/tmp/tessivar-infra}/slurm}
CPUS=${SLURM_CPUS:-$(nproc)}
REALMEM=${SLURM_REALMEM:-1000}  # MB; must not exceed what `slurmd -C` finds
CONF=/etc/slurm/slurm.conf
MARK="# written by tessivar scripts/infra/start-slurm.sh"
for tool in /usr/sbin/slurmctld /usr/sbin/slurmd /usr/sbin/munged /usr/bin/sbatch; do
  [ -x "$tool" ] || { echo "$tool missing: scripts/install-deps.sh all (scripts/deps/slurm.apt)" >&2; exit 1; }
done
mkdir -p "$SD/state" "$SD/spool" /etc/slurm

if [ -f "$CONF" ] && ! grep -qF "$MARK" "$CONF"; then
  echo "$CONF was not written by this script; leaving it and the site's cluster alone" >&2
  exit 1
fi
cat > "$CONF.new" <<EOC
$MARK: a single-node test cluster
ClusterName=tessivar
SlurmctldHost=localhost(127.0.0.1)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CryptoType=crypto/munge
MpiDefault=none
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/backfill
SchedulerParameters=sched_interval=1
ReturnToService=2
SlurmctldPort=6817
SlurmdPort=6818
StateSaveLocation=$SD/state
SlurmdSpoolDir=$SD/spool
SlurmctldPidFile=$SD/slurmctld.pid
SlurmdPidFile=$SD/slurmd.pid
SlurmctldLogFile=$SD/slurmctld.log
SlurmdLogFile=$SD/slurmd.log
SlurmctldDebug=info
SlurmdDebug=info
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
JobCompType=jobcomp/none
# finished jobs leave squeue after 10 s (default 300 s)
MinJobAge=10
# a cancelled job gets SIGTERM, then SIGKILL after 5 s
KillWait=5
NodeName=localhost NodeAddr=127.0.0.1 CPUs=$CPUS RealMemory=$REALMEM State=UNKNOWN
PartitionName=debug Nodes=localhost Default=YES MaxTime=INFINITE State=UP
EOC
mv "$CONF.new" "$CONF"

# The apptainer stand-in on the PATH that batch jobs get (they inherit the submitter's, and
# /usr/local/bin is on every default PATH). A real apptainer there is never replaced.
TARGET=/usr/local/bin/apptainer
if [ -e "$TARGET" ] && ! grep -q '^# tessivar-apptainer-standin' "$TARGET"; then
  echo "$TARGET is a real apptainer; leaving it in place" >&2
else
  install -m 0755 "$HERE/apptainer-standin.sh" "$TARGET"
fi

alive() { [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }

# munged runs as user munge and refuses group- or world-writable directories.
install -d -o munge -g munge -m 0755 /run/munge
install -d -o munge -g munge -m 0700 /var/lib/munge /var/log/munge
if ! alive /run/munge/munged.pid; then
  "$HERE/detach.sh" /dev/null runuser -u munge -- /usr/sbin/munged
fi
for _ in $(seq 1 50); do munge -n </dev/null | unmunge >/dev/null 2>&1 && break; sleep 0.1; done
munge -n </dev/null | unmunge >/dev/null || { echo "munge does not work" >&2; exit 1; }

# slurmctld, then slurmd; both put themselves in the background and write their pid files.
if ! alive "$SD/slurmctld.pid"; then "$HERE/detach.sh" "$SD/slurmctld.stdout" /usr/sbin/slurmctld; fi
for _ in $(seq 1 100); do scontrol ping 2>/dev/null | grep -q UP && break; sleep 0.1; done
scontrol ping | grep -q UP || { echo "slurmctld did not come up; log:" >&2; tail -20 "$SD/slurmctld.log" >&2; exit 1; }
if ! alive "$SD/slurmd.pid"; then "$HERE/detach.sh" "$SD/slurmd.stdout" /usr/sbin/slurmd -N localhost; fi
for _ in $(seq 1 150); do
  sinfo -h -o '%T' 2>/dev/null | grep -qE '^(idle|mixed|allocated)' && break; sleep 0.1
done
if ! sinfo -h -o '%T' | grep -qE '^(idle|mixed|allocated)'; then
  echo "the node did not become ready:" >&2; sinfo -N -l >&2 || true; tail -20 "$SD/slurmd.log" >&2; exit 1
fi
echo "slurm ready: slurmctld pid $(cat "$SD/slurmctld.pid"), slurmd pid $(cat "$SD/slurmd.pid")"
