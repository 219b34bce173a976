#!/usr/bin/env bash
# Environments on origins of their own, in Debian's headless Chromium, against real notebooks: the
# portal runs with -environment-domain envs.localhost (Chromium resolves every name under
# .localhost to loopback, so no DNS is needed) on the Slurm back end of the slurm_infra fixture,
# whose jobs run Debian's Jupyter Notebook server (the apptainer stand-in). origins_test.mjs drives it.
#   origins_run.sh <tessivar binary> <source dir> <work dir>
# The state file starts the IDs at a random number, so this run's jobs and ports are its own; every
# job of those IDs is cancelled at the end.
set -euo pipefail
BIN=$1
SRC=$2
WORK=$3
HERE=$(cd "$(dirname "$0")" && pwd)
# The tests' own cluster (scripts/infra/start-slurm.sh): its configuration, and its apptainer
# stand-in first on the PATH, for the portal and for this script's own squeue and scancel.
SLURM_DIR=${SLURM_DIR:-${INFRA_DIR:-/tmp/tessivar-infra}/tslurm}
export SLURM_CONF=$SLURM_DIR/slurm.conf PATH=$SLURM_DIR/bin:$PATH

[ -x /usr/bin/chromium ] || { echo "chromium missing: scripts/install-deps.sh all" >&2; exit 1; }
command -v sbatch >/dev/null || { echo "sbatch missing: the slurm_infra fixture starts the cluster" >&2; exit 1; }

mkdir -p "$WORK/node"
cp "$HERE/package.json" "$HERE/package-lock.json" "$HERE/origins_test.mjs" "$WORK/node/"
(cd "$WORK/node" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)

STATE=$(mktemp -d /tmp/tessivar-origins.XXXXXX)
FIRST=$(( (RANDOM % 5000) + 20000 ))  # ports FIRST+30000 and up
python3 - "$STATE" "$FIRST" <<'PY'
import json, os, sys
state, first = sys.argv[1], int(sys.argv[2])
with open(os.path.join(state, "tessivar.db.json"), "w") as f:
    json.dump([{"ID": first - 1, "User": "earlier", "Flavor": "jupyter/scipy", "Status": "killed",
                "Expiry": "2999-01-01T00:00:00Z", "Allocation": "tiny"}], f)
PY
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
PORTAL_PID=""
cleanup() {
  if [ -n "$PORTAL_PID" ]; then
    kill "$PORTAL_PID" 2>/dev/null || true
    wait "$PORTAL_PID" 2>/dev/null || true
  fi
  # Only this run's jobs: their comments name this run's IDs.
  squeue -h --format='%A %k' 2>/dev/null | while read -r job comment; do
    id=${comment#tessivar.id=}
    if [[ $comment == tessivar.id=* && $id -ge $FIRST && $id -lt $((FIRST + 10)) ]]; then
      scancel "$job" 2>/dev/null || true
    fi
  done
  if [ "${KEEP_STATE:-}" = "" ]; then rm -rf "$STATE"; else echo "state and log kept in $STATE"; fi
}
trap cleanup EXIT

# Jobs write their output files into the portal's working directory: the state directory.
(cd "$STATE" && exec "$BIN" -address "127.0.0.1:$PORT" -app-data "$SRC/deploy/" -app-state "$STATE/" \
  -app-config "$STATE/" -slurm -environment-domain envs.localhost -limit 3 -verbose) >"$STATE/portal.log" 2>&1 &
PORTAL_PID=$!
for _ in $(seq 1 100); do
  curl -sf "http://127.0.0.1:$PORT/ping" >/dev/null 2>&1 && break
  kill -0 "$PORTAL_PID" 2>/dev/null || { cat "$STATE/portal.log" >&2; exit 1; }
  sleep 0.1
done

status=0
PORTAL_URL="http://127.0.0.1:$PORT" PORTAL_PORT="$PORT" FIRST_ID="$FIRST" node "$WORK/node/origins_test.mjs" || status=$?
if [ $status -ne 0 ]; then
  echo "--- portal log" >&2
  tail -60 "$STATE/portal.log" >&2
fi
exit $status
