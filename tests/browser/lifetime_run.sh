#!/usr/bin/env bash
# The start page's lifetime warning in a real browser, on the Slurm back end (whose jobs run
# Debian's Jupyter Notebook server): a portal whose environments expire within the warning time
# (-expiry 9m, -warn-before 10m) and may be kept running (-max-lifetime 2h), driven by
# lifetime_test.mjs in Debian's headless Chromium.
#   lifetime_run.sh <tessivar binary> <source dir> <work dir>
# The state file starts above the IDs Slurm lists, so this run's job and port are its own; only
# that job is cancelled at the end.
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

mkdir -p "$WORK/node"
cp "$HERE/package.json" "$HERE/package-lock.json" "$HERE/lifetime_test.mjs" "$WORK/node/"
(cd "$WORK/node" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)

STATE=$(mktemp -d /tmp/tessivar-browser-lifetime.XXXXXX)
taken=$(squeue -h --format=%k | sed -n 's/^tessivar\.id=\([0-9]*\)$/\1/p' | sort -n | tail -1)
ENV_ID=$(( ${taken:-0} + 1 > 5000 + RANDOM % 1000 ? ${taken:-0} + 1 : 5000 + RANDOM % 1000 ))
printf '[{"ID":%d,"User":"earlier","Flavor":"jupyter/scipy","Status":"killed","Expiry":"2999-01-01T00:00:00Z","Allocation":"tiny"}]' \
  $((ENV_ID - 1)) >"$STATE/tessivar.db.json"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
PORTAL_PID=""
cleanup() {
  if [ -n "$PORTAL_PID" ]; then
    kill "$PORTAL_PID" 2>/dev/null || true
    wait "$PORTAL_PID" 2>/dev/null || true
  fi
  for job in $(squeue -h --format=%A,%k | sed -n "s/^\([0-9]*\),tessivar\.id=$ENV_ID\$/\1/p"); do
    scancel "$job" || true
  done
  if [ "${KEEP_STATE:-}" = "" ]; then rm -rf "$STATE"; else echo "state and log kept in $STATE"; fi
}
trap cleanup EXIT

(cd "$STATE" && exec "$BIN" -address "127.0.0.1:$PORT" -app-data "$SRC/deploy/" -app-state "$STATE/" \
  -app-config "$STATE/" -slurm -expiry 9m -warn-before 10m -max-lifetime 2h -verbose >"$STATE/portal.log" 2>&1) &
PORTAL_PID=$!
for _ in $(seq 1 100); do
  curl -sf "http://127.0.0.1:$PORT/ping" >/dev/null 2>&1 && break
  kill -0 "$PORTAL_PID" 2>/dev/null || { cat "$STATE/portal.log" >&2; exit 1; }
  sleep 0.1
done

status=0
PORTAL_URL="http://127.0.0.1:$PORT" PORTAL_STATE="$STATE/" ENV_ID=$ENV_ID node "$WORK/node/lifetime_test.mjs" || status=$?
if [ $status -ne 0 ]; then
  echo "--- portal log" >&2
  tail -60 "$STATE/portal.log" >&2
fi
exit $status
