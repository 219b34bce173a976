#!/usr/bin/env bash
# Launch progress in a real browser on the Slurm back end, where a launch can wait: a job of this
# script's own holds node n1 (the portal's jobs go to partition n1only), so the portal's first job
# pends in the scheduler and the next launch waits in the portal's queue behind it. Driven by
# progress_slurm_test.mjs in Debian's headless Chromium; screenshots in <work dir>/screenshots.
#   progress_slurm_run.sh <tessivar binary> <source dir> <work dir>
# The state file starts above the IDs Slurm lists, so this run's jobs and ports are its own; only
# the blocker and those jobs are cancelled at the end.
set -euo pipefail
BIN=$1
SRC=$2
WORK=$3
HERE=$(cd "$(dirname "$0")" && pwd)
# The tests' own cluster (scripts/infra/start-slurm.sh): its configuration, and its apptainer
# stand-in first on the PATH, for the portal and for this script's own sbatch, squeue and scancel.
SLURM_DIR=${SLURM_DIR:-${INFRA_DIR:-/tmp/tessivar-infra}/tslurm}
export SLURM_CONF=$SLURM_DIR/slurm.conf PATH=$SLURM_DIR/bin:$PATH

[ -x /usr/bin/chromium ] || { echo "chromium missing: scripts/install-deps.sh all" >&2; exit 1; }

mkdir -p "$WORK/node"
cp "$HERE/package.json" "$HERE/package-lock.json" "$HERE/progress_slurm_test.mjs" "$WORK/node/"
(cd "$WORK/node" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)

STATE=$(mktemp -d /tmp/tessivar-browser-progress.XXXXXX)
taken=$(squeue -h --format=%k | sed -n 's/^tessivar\.id=\([0-9]*\)$/\1/p' | sort -n | tail -1)
FIRST_ID=$(( ${taken:-0} + 1 > 7000 + RANDOM % 1000 ? ${taken:-0} + 1 : 7000 + RANDOM % 1000 ))
printf '[{"ID":%d,"User":"earlier","Flavor":"jupyter/scipy","Status":"killed","Expiry":"2999-01-01T00:00:00Z","Allocation":"tiny"}]' \
  $((FIRST_ID - 1)) >"$STATE/tessivar.db.json"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
PORTAL_PID=""
BLOCKER=""
cleanup() {
  if [ -n "$PORTAL_PID" ]; then
    kill "$PORTAL_PID" 2>/dev/null || true
    wait "$PORTAL_PID" 2>/dev/null || true
  fi
  [ -z "$BLOCKER" ] || scancel "$BLOCKER" || true
  for job in $(squeue -h --format=%A,%k | awk -F, -v lo="$FIRST_ID" -v hi=$((FIRST_ID + 4)) \
      '$2 ~ /^tessivar\.id=[0-9]+$/ { id = substr($2, 13) + 0; if (id >= lo && id < hi) print $1 }'); do
    scancel "$job" || true
  done
  if [ "${KEEP_STATE:-}" = "" ]; then rm -rf "$STATE"; else echo "state and log kept in $STATE"; fi
}
trap cleanup EXIT

BLOCKER=$(cd "$STATE" && sbatch --parsable --exclusive --partition=n1only --output=/dev/null \
  --comment tessivar-test-blocker --wrap "sleep 600" | cut -d';' -f1)
[ -n "$BLOCKER" ] || { echo "the blocker job was not submitted" >&2; exit 1; }

(cd "$STATE" && SBATCH_PARTITION=n1only exec "$BIN" -address "127.0.0.1:$PORT" -app-data "$SRC/deploy/" \
  -app-state "$STATE/" -app-config "$STATE/" -slurm -verbose >"$STATE/portal.log" 2>&1) &
PORTAL_PID=$!
for _ in $(seq 1 100); do
  curl -sf "http://127.0.0.1:$PORT/ping" >/dev/null 2>&1 && break
  kill -0 "$PORTAL_PID" 2>/dev/null || { cat "$STATE/portal.log" >&2; exit 1; }
  sleep 0.1
done

status=0
PORTAL_URL="http://127.0.0.1:$PORT" FIRST_ID=$FIRST_ID BLOCKER=$BLOCKER SHOTS="$WORK/screenshots" \
  node "$WORK/node/progress_slurm_test.mjs" || status=$?
if [ $status -ne 0 ]; then
  echo "--- portal log" >&2
  tail -60 "$STATE/portal.log" >&2
fi
exit $status
