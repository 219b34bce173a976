#!/bin/bash
# start-slurm.sh: the tests' own two-node Slurm cluster, without systemd, from a private
# configuration, and the `apptainer` stand-in where its batch jobs find it.
#
# Packages: scripts/deps/slurm.apt (slurm-wlm: slurmctld, slurmd, the client tools, munge; sudo).
#
# Everything is the cluster's own and lives under $SLURM_DIR (default $INFRA_DIR/tslurm):
#   slurm.conf            the configuration; clients need SLURM_CONF=$SLURM_DIR/slurm.conf (the
#                         last line printed is the export line). /etc/slurm is never read or written.
#   munge/                a munged of its own (own key, socket, pid and log), named in slurm.conf by
#                         AuthInfo; the system's munged and /etc/munge are never used or touched.
#   state/ spool-NODE/    slurmctld's state and each slurmd's spool; *.pid and *.log beside them.
#   bin/apptainer         the stand-in (apptainer-standin.sh); put $SLURM_DIR/bin first on the PATH
#                         of whatever submits jobs (the daemons get it first on theirs).
# Ports 6947 (slurmctld) and 6948 (slurmd), so a site's cluster on 6817/6818 runs on beside it.
# Nodes: "n1" on this host at $NET.1 (the host's end of a veth pair), and "n2" in the network
# namespace tslnode2 at $NET.2 (default NET 10.231.21): a job there runs inside that namespace,
# so its server is reachable at $NET.2 and not on this host's loopback. Partition "all" (default)
# over both, and n1only / n2only to place a job on one (SBATCH_PARTITION=n2only). $SLURM_CPUS
# CPUs (default 2) and $SLURM_REALMEM MB (default 9000) per node.
# The daemons run as root, in their own sessions (detach.sh). Idempotent: daemons that run
# already are left alone, so the same call brings back a slurmctld that was stopped (its jobs
# survive: the state is kept while a slurmd runs). When none of the three runs, the start is fresh:
# the jobs an earlier run left in the saved state are dropped (slurmctld -c; job steps still alive
# on a node are then killed as orphans when its slurmd registers). Stop: scripts/infra/stop-slurm.sh.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
SD=${SLURM_DIR:-${INFRA_DIR:-/tmp/tessivar-infra}/tslurm}
NET=${SLURM_NET:-10.231.21}
NS=tslnode2
HOST_IF=tsl-host
NODE_IF=tsl-node2
CPUS=${SLURM_CPUS:-2}
REALMEM=${SLURM_REALMEM:-9000}
CONF=$SD/slurm.conf
for tool in /usr/sbin/slurmctld /usr/sbin/slurmd /usr/sbin/munged /usr/bin/sbatch /usr/bin/sudo; do
  [ -x "$tool" ] || { echo "$tool missing: scripts/install-deps.sh all (scripts/deps/slurm.apt)" >&2; exit 1; }
done
alive() { [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }

# A fresh start: none of the cluster's daemons runs. Its saved state then holds only what an earlier
# run left (a job of an interrupted test would hold the nodes from everyone), and nobody can be using
# the cluster now, so slurmctld starts without it (-c: no jobs, no node states). When any of them
# runs (slurm_portal brings back a slurmctld it stopped), the state is kept and its jobs survive.
fresh=
if ! alive "$SD/slurmctld.pid" && ! alive "$SD/slurmd-n1.pid" && ! alive "$SD/slurmd-n2.pid"; then fresh=1; fi

# Job users (tests submit as other accounts) must reach the configuration, the munge socket, the
# stand-in and the jobs' folder.
mkdir -p "$SD"
chmod 0755 "$SD"
if [ "$(( $(stat -c '%a' "$(dirname "$SD")") % 10 & 1 ))" = 0 ]; then
  echo "warning: $(dirname "$SD") is not searchable by other accounts: jobs under them cannot start" >&2
fi
install -d -m 0755 "$SD/state" "$SD/bin" "$SD/munge"
install -d -m 1777 "$SD/jobs"

# 1. The second node's network namespace, joined to this host by a veth pair on a /24 of its own.
ip netns list | grep -qw "$NS" || ip netns add "$NS"
if ! ip link show "$HOST_IF" >/dev/null 2>&1; then
  ip link add "$HOST_IF" type veth peer name "$NODE_IF"
  ip link set "$NODE_IF" netns "$NS"
  ip addr add "$NET.1/24" dev "$HOST_IF"
  ip link set "$HOST_IF" up
  ip netns exec "$NS" ip addr add "$NET.2/24" dev "$NODE_IF"
  ip netns exec "$NS" ip link set "$NODE_IF" up
  ip netns exec "$NS" ip link set lo up
fi

# 2. The configuration (%n: each slurmd has its own spool, pid and log file).
cat > "$CONF.new" <<EOC
# the tests' two-node cluster (written by scripts/infra/start-slurm.sh)
ClusterName=tessivartest
SlurmctldHost=$(hostname -s)($NET.1)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CryptoType=crypto/munge
AuthInfo=socket=$SD/munge/munged.sock
MpiDefault=none
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU_Memory
SchedulerType=sched/backfill
SchedulerParameters=sched_interval=1
ReturnToService=2
SlurmctldPort=6947
SlurmdPort=6948
StateSaveLocation=$SD/state
SlurmdSpoolDir=$SD/spool-%n
SlurmctldPidFile=$SD/slurmctld.pid
SlurmdPidFile=$SD/slurmd-%n.pid
SlurmctldLogFile=$SD/slurmctld.log
SlurmdLogFile=$SD/slurmd-%n.log
SlurmctldDebug=info
SlurmdDebug=info
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
JobCompType=jobcomp/none
# finished jobs leave squeue after 10 s (default 300 s)
MinJobAge=10
# a cancelled job gets SIGTERM, then SIGKILL after 5 s
KillWait=5
NodeName=n1 NodeAddr=$NET.1 CPUs=$CPUS RealMemory=$REALMEM State=UNKNOWN
NodeName=n2 NodeAddr=$NET.2 CPUs=$CPUS RealMemory=$REALMEM State=UNKNOWN
PartitionName=all Nodes=n1,n2 Default=YES MaxTime=INFINITE State=UP
PartitionName=n1only Nodes=n1 MaxTime=INFINITE State=UP
PartitionName=n2only Nodes=n2 MaxTime=INFINITE State=UP
EOC
chmod 0644 "$CONF.new"
mv "$CONF.new" "$CONF"
export SLURM_CONF=$CONF

# 3. The stand-in, with where each node listens and where calls are recorded.
install -m 0755 "$HERE/apptainer-standin.sh" "$SD/bin/apptainer"
cat > "$SD/bin/apptainer.env" <<EOE
APPTAINER_STANDIN_LOG=$SD/apptainer-calls.log
APPTAINER_STANDIN_JOBS=$SD/jobs
APPTAINER_STANDIN_NODES="n1=$NET.1 n2=$NET.2"
EOE
touch "$SD/apptainer-calls.log"
chmod 0666 "$SD/apptainer-calls.log"
export PATH="$SD/bin:$PATH"

# 4. munged of its own: its key made once, its socket named in slurm.conf.
M=$SD/munge
[ -s "$M/munge.key" ] || { umask 077; dd if=/dev/urandom of="$M/munge.key" bs=1024 count=1 status=none; }
chmod 0600 "$M/munge.key"
if ! alive "$M/munged.pid"; then
  "$HERE/detach.sh" "$M/munged.stdout" /usr/sbin/munged --force --socket="$M/munged.sock" --key-file="$M/munge.key" \
    --pid-file="$M/munged.pid" --log-file="$M/munged.log" --seed-file="$M/munged.seed"
fi
for _ in $(seq 1 50); do munge -S "$M/munged.sock" -n </dev/null | unmunge -S "$M/munged.sock" >/dev/null 2>&1 && break; sleep 0.1; done
munge -S "$M/munged.sock" -n </dev/null | unmunge -S "$M/munged.sock" >/dev/null || {
  echo "munged does not work; log:" >&2; tail -5 "$M/munged.log" >&2; exit 1; }

# 5. slurmctld, then n1 here and n2 in the namespace (in-netns.sh: slurmd needs the cgroup mounts
#    that `ip netns exec` leaves out); each daemon puts itself in the background with its pid file.
if ! alive "$SD/slurmctld.pid"; then
  clean=()
  if [ -n "$fresh" ]; then
    clean=(-c)
    [ -e "$SD/state/job_state" ] && echo "fresh start: the jobs an earlier run left in the saved state are dropped"
  fi
  "$HERE/detach.sh" "$SD/slurmctld.stdout" /usr/sbin/slurmctld -f "$CONF" "${clean[@]}"
fi
for _ in $(seq 1 100); do scontrol ping 2>/dev/null | grep -q UP && break; sleep 0.1; done
scontrol ping | grep -q UP || { echo "slurmctld did not come up; log:" >&2; tail -20 "$SD/slurmctld.log" >&2; exit 1; }
if ! alive "$SD/slurmd-n1.pid"; then "$HERE/detach.sh" "$SD/slurmd-n1.stdout" /usr/sbin/slurmd -f "$CONF" -N n1; fi
if ! alive "$SD/slurmd-n2.pid"; then
  "$HERE/detach.sh" "$SD/slurmd-n2.stdout" "$HERE/in-netns.sh" "$NS" /usr/sbin/slurmd -f "$CONF" -N n2
fi
ready() { [ "$(sinfo -h -N -p all -o '%T' 2>/dev/null | grep -cE '^(idle|mixed|allocated)')" = 2 ]; }
for _ in $(seq 1 150); do ready && break; sleep 0.1; done
if ! ready; then
  echo "the nodes did not become ready:" >&2; sinfo -N -l >&2 || true
  tail -10 "$SD/slurmd-n1.log" "$SD/slurmd-n2.log" >&2 || true; exit 1
fi
echo "slurm ready: slurmctld pid $(cat "$SD/slurmctld.pid"), slurmd n1 pid $(cat "$SD/slurmd-n1.pid"), n2 pid $(cat "$SD/slurmd-n2.pid")"
echo "export SLURM_CONF=$CONF PATH=$SD/bin:\$PATH"
