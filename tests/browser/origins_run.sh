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
. "$HERE/common.sh"
use_test_cluster  # for the portal and for this script's own squeue and scancel

command -v sbatch >/dev/null || { echo "sbatch missing: the slurm_infra fixture starts the cluster" >&2; exit 1; }

browser_setup "$WORK" "$HERE/origins_test.mjs"

STATE=$(mktemp -d /tmp/tessivar-origins.XXXXXX)
FIRST=$(( (RANDOM % 5000) + 20000 ))  # ports FIRST+30000 and up
python3 - "$STATE" "$FIRST" <<'PY'
import json, os, sys
state, first = sys.argv[1], int(sys.argv[2])
with open(os.path.join(state, "tessivar.db.json"), "w") as f:
    json.dump([{"ID": first - 1, "User": "earlier", "Flavor": "jupyter/scipy", "Status": "killed",
                "Expiry": "2999-01-01T00:00:00Z", "Allocation": "tiny"}], f)
PY
PORT=$(free_port)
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
wait_for_portal "$PORTAL_PID" "$PORT" "$STATE/portal.log"

status=0
PORTAL_URL="http://127.0.0.1:$PORT" PORTAL_PORT="$PORT" FIRST_ID="$FIRST" node "$WORK/node/origins_test.mjs" || status=$?
if [ $status -ne 0 ]; then
  echo "--- portal log" >&2
  tail -60 "$STATE/portal.log" >&2
fi
exit $status
