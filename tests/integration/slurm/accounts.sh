#!/bin/bash
# accounts.sh up|down: the local accounts the per-user Slurm test submits as, and the sudoers
# drop-in that lets the test portal (root) run sbatch and scancel as them, as an operator's
# drop-in lets the portal's account.
#   up    creates tessivar-u1 and tessivar-u2 (with home folders) where missing, remembering which
#         it created, and writes /etc/sudoers.d/tessivar-test-slurm (checked with visudo first).
#         The drop-in keeps the cluster's SLURM_CONF and puts the stand-in's folder first on the
#         accounts' PATH, the two things the tests' private cluster needs beyond a site's.
#   down  removes the drop-in and the accounts that "up" created (never one that was there before).
set -euo pipefail
SD=${SLURM_DIR:-${INFRA_DIR:-/tmp/tessivar-infra}/tslurm}
DROPIN=/etc/sudoers.d/tessivar-test-slurm
CREATED=$SD/test-accounts-created
USERS="tessivar-u1 tessivar-u2"
case "${1:-}" in
  up)
    mkdir -p "$SD"
    for u in $USERS; do
      if ! id "$u" >/dev/null 2>&1; then
        useradd -m -s /bin/bash "$u"
        echo "$u" >>"$CREATED"
      fi
    done
    cat > "$DROPIN.tmp" <<EOS
# written by tessivar tests/integration/slurm/accounts.sh; "accounts.sh down" removes it
Defaults>tessivar-u1,tessivar-u2 env_keep += "JUPYTER_TOKEN SLURM_CONF", secure_path="$SD/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
root ALL=(tessivar-u1,tessivar-u2) NOPASSWD: /usr/bin/sbatch, /usr/bin/scancel
EOS
    visudo -cqf "$DROPIN.tmp"
    chmod 0440 "$DROPIN.tmp"
    mv "$DROPIN.tmp" "$DROPIN"
    echo "accounts ready: $USERS"
    ;;
  down)
    rm -f "$DROPIN" "$DROPIN.tmp"
    if [ -f "$CREATED" ]; then
      while read -r u; do
        [ -n "$u" ] || continue
        # A job of the account still running keeps it (userdel refuses): the test cancels its jobs.
        if userdel -r "$u" 2>/dev/null; then echo "removed account $u"; else echo "account $u still in use; left" >&2; fi
      done <"$CREATED"
      rm -f "$CREATED"
    fi
    ;;
  *) echo "usage: $0 up|down" >&2; exit 2 ;;
esac
