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
. "$HERE/common.sh"
use_test_cluster  # for the portal and for this script's own squeue and scancel


browser_setup "$WORK" "$HERE/lifetime_test.mjs"

STATE=$(mktemp -d /tmp/tessivar-browser-lifetime.XXXXXX)
taken=$(squeue -h --format=%k | sed -n 's/^tessivar\.id=\([0-9]*\)$/\1/p' | sort -n | tail -1)
ENV_ID=$(( ${taken:-0} + 1 > 5000 + RANDOM % 1000 ? ${taken:-0} + 1 : 5000 + RANDOM % 1000 ))
printf '[{"ID":%d,"User":"earlier","Flavor":"jupyter/scipy","Status":"killed","Expiry":"2999-01-01T00:00:00Z","Allocation":"tiny"}]' \
  $((ENV_ID - 1)) >"$STATE/tessivar.db.json"
PORT=$(free_port)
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
wait_for_portal "$PORTAL_PID" "$PORT" "$STATE/portal.log"

status=0
PORTAL_URL="http://127.0.0.1:$PORT" PORTAL_STATE="$STATE/" ENV_ID=$ENV_ID node "$WORK/node/lifetime_test.mjs" || status=$?
if [ $status -ne 0 ]; then
  echo "--- portal log" >&2
  tail -60 "$STATE/portal.log" >&2
fi
exit $status
