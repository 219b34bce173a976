# What the browser tests' run scripts share; sourced, not run.

# Installs the pinned browser driver (npm ci) into WORK/node beside the given test scripts and
# headless.mjs, the Chromium start-up they share. Debian's chromium must be there.
#   browser_setup WORK SCRIPT...
browser_setup() {
  local work=$1
  shift
  [ -x /usr/bin/chromium ] || { echo "chromium missing: scripts/install-deps.sh all" >&2; exit 1; }
  mkdir -p "$work/node"
  cp "$BROWSER_DIR/package.json" "$BROWSER_DIR/package-lock.json" "$BROWSER_DIR/headless.mjs" "$@" "$work/node/"
  (cd "$work/node" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
}

# A free loopback port.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Waits up to 10 s for the portal on PORT to answer /ping; if its process ends first, shows its
# log and ends the script.
#   wait_for_portal PID PORT LOG
wait_for_portal() {
  for _ in $(seq 1 100); do
    curl -sf "http://127.0.0.1:$2/ping" >/dev/null 2>&1 && return 0
    kill -0 "$1" 2>/dev/null || { cat "$3" >&2; exit 1; }
    sleep 0.1
  done
}

# Points the script, and the portal it starts, at the tests' own Slurm cluster
# (scripts/infra/start-slurm.sh): its configuration, and its apptainer stand-in first on the PATH.
use_test_cluster() {
  SLURM_DIR=${SLURM_DIR:-${INFRA_DIR:-/tmp/tessivar-infra}/tslurm}
  export SLURM_CONF=$SLURM_DIR/slurm.conf PATH=$SLURM_DIR/bin:$PATH
}

BROWSER_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
