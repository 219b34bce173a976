#!/bin/bash
# start-sshd.sh: the tests' sshd on 127.0.0.1:$SSH_PORT (scripts/infra/test-daemons.sh: 2224) that
# accepts root by key only, and whose sessions reach the tests' own dockerd (DOCKER_HOST is set for
# them), so that the portal's
#   ssh -o ConnectTimeout=30 -T -l root -p 2224 -- 127.0.0.1 docker system dial-stdio
# reaches that daemon. No systemd: the daemon runs in the background.
#
# Keys, known_hosts, the config, the pid file and the log live under $SSH_DIR (default
# $INFRA_DIR/sshd). The portal's ssh command line names no key or known_hosts file, so the client
# side is wired through a drop-in that /etc/ssh/ssh_config includes:
# /etc/ssh/ssh_config.d/80-tessivar-test-sshd-$SSH_PORT.conf, which applies only to root's
# connections to 127.0.0.1 on that port.
# Idempotent: a running sshd (pid file alive) is left as it is. Stop: scripts/infra/stop-infra.sh.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/infra/test-daemons.sh
. "$HERE/test-daemons.sh"
mkdir -p "$SSH_DIR" /run/sshd
chmod 700 "$SSH_DIR"
command -v /usr/sbin/sshd >/dev/null || { echo "sshd missing: scripts/install-deps.sh all (openssh-server)" >&2; exit 1; }

[ -f "$SSH_DIR/host_ed25519" ] || ssh-keygen -q -t ed25519 -N '' -C tessivar-test-host -f "$SSH_DIR/host_ed25519"
[ -f "$SSH_DIR/id_ed25519" ]   || ssh-keygen -q -t ed25519 -N '' -C tessivar-test-client -f "$SSH_DIR/id_ed25519"
cp "$SSH_DIR/id_ed25519.pub" "$SSH_DIR/authorized_keys"
chmod 600 "$SSH_DIR/authorized_keys"
echo "[127.0.0.1]:$SSH_PORT $(cut -d' ' -f1,2 "$SSH_DIR/host_ed25519.pub")" > "$SSH_DIR/known_hosts"

cat > "$SSH_DIR/sshd_config" <<EOC
# test-only sshd: loopback, key authentication for root, nothing else
Port $SSH_PORT
ListenAddress 127.0.0.1
HostKey $SSH_DIR/host_ed25519
PidFile $SSH_DIR/sshd.pid
AuthorizedKeysFile $SSH_DIR/authorized_keys
# $SSH_DIR may sit under /tmp, which StrictModes would refuse
StrictModes no
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
X11Forwarding no
AllowTcpForwarding no
PrintMotd no
SetEnv PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin DOCKER_HOST=unix://$TEST_DOCKERD_SOCK
MaxStartups 100:30:200
MaxSessions 100
LogLevel INFO
EOC

mkdir -p /etc/ssh/ssh_config.d
# ssh takes the first value it meets for most settings, so the match names the port too: another
# sshd's drop-in on 127.0.0.1 keeps its own keys and known hosts.
cat > "/etc/ssh/ssh_config.d/80-tessivar-test-sshd-$SSH_PORT.conf" <<EOC
# written by scripts/infra/start-sshd.sh: client settings for the test sshd on 127.0.0.1:$SSH_PORT
Match host 127.0.0.1 user root exec "test %p = $SSH_PORT"
    IdentityFile $SSH_DIR/id_ed25519
    UserKnownHostsFile $SSH_DIR/known_hosts
    StrictHostKeyChecking yes
    BatchMode yes
EOC

if [ -f "$SSH_DIR/sshd.pid" ] && kill -0 "$(cat "$SSH_DIR/sshd.pid")" 2>/dev/null; then
  echo "sshd already running, pid $(cat "$SSH_DIR/sshd.pid")"; exit 0
fi
/usr/sbin/sshd -t -f "$SSH_DIR/sshd_config"
# sshd forks into the background itself; detach.sh keeps it from holding our pipes.
"$HERE/detach.sh" /dev/null /usr/sbin/sshd -f "$SSH_DIR/sshd_config" -E "$SSH_DIR/sshd.log"
for _ in $(seq 1 50); do
  if ssh -o ConnectTimeout=5 -T -l root -p "$SSH_PORT" -- 127.0.0.1 true 2>/dev/null; then
    echo "sshd pid $(cat "$SSH_DIR/sshd.pid") ready on 127.0.0.1:$SSH_PORT"; exit 0
  fi
  sleep 0.1
done
echo "sshd did not come up; log:" >&2; tail -20 "$SSH_DIR/sshd.log" >&2; exit 1
