#!/bin/bash
# in-netns.sh NETNS CMD [ARGS...]: like `ip netns exec NETNS CMD...`, but mounts the cgroup v1/v2
# hierarchies of the root namespace again. `ip netns exec` gives the command a private mount
# namespace with a fresh /sys (so /sys/class/net shows the namespace's own interfaces, which
# dockerd needs), and that fresh /sys has no cgroup mounts: dockerd would die with "Devices cgroup
# isn't mounted". Mounting the same hierarchies attaches to the same cgroup trees, so the limits a
# second dockerd sets are real.
# NS_HOSTNAME (optional): run in a new UTS namespace with that host name, so a second swarm node
# does not show the same host name as the first.
set -euo pipefail
NS=$1; shift
# "mountpoint fstype superoptions" of the root namespace's cgroup mounts
MOUNTS=$(awk '$8 ~ /^cgroup2?$/ { print $5, $8, $10 }' /proc/self/mountinfo)
export MOUNTS NS_HOSTNAME=${NS_HOSTNAME:-}
UTS=()
[ -n "$NS_HOSTNAME" ] && UTS=(unshare --uts)
exec "${UTS[@]}" ip netns exec "$NS" bash -c '
  set -e
  [ -n "$NS_HOSTNAME" ] && hostname "$NS_HOSTNAME"
  mount -t tmpfs -o mode=755 tmpfs /sys/fs/cgroup
  while read -r dir fstype opts; do
    [ -n "$dir" ] || continue
    mkdir -p "$dir"
    if [ "$fstype" = cgroup2 ]; then mount -t cgroup2 cgroup2 "$dir"
    else mount -t cgroup -o "${opts#rw,}" cgroup "$dir"; fi
  done <<< "$MOUNTS"
  unset MOUNTS NS_HOSTNAME
  exec "$@"' in-netns "$@"
