#!/usr/bin/env bash
# The start page's lifetime warning in a real browser, against the real Docker daemon: a portal
# whose environments expire within the warning time (-expiry 9m, -warn-before 10m) and may be kept
# running (-max-lifetime 2h), driven by lifetime_test.mjs in Debian's headless Chromium.
#   lifetime_run.sh <tessivar binary> <source dir> <work dir>
# The portal labels its containers with an instance of its own; only those are removed at the end,
# so other portals on the same daemon are left alone.
set -euo pipefail
BIN=$1
SRC=$2
WORK=$3
HERE=$(cd "$(dirname "$0")" && pwd)
SOCK=${DOCKER_SOCK:-/var/run/docker.sock}
export DOCKER_API_VERSION=${DOCKER_API_VERSION:-1.41}

[ -x /usr/bin/chromium ] || { echo "chromium missing: scripts/install-deps.sh all" >&2; exit 1; }

mkdir -p "$WORK/node"
cp "$HERE/package.json" "$HERE/package-lock.json" "$HERE/lifetime_test.mjs" "$WORK/node/"
(cd "$WORK/node" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)

STATE=$(mktemp -d /tmp/tessivar-browser-lifetime.XXXXXX)
INSTANCE="lifetime-browser-$$"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
PORTAL_PID=""
docker_api() { curl -sf --unix-socket "$SOCK" "http://d/v$DOCKER_API_VERSION$1" "${@:2}"; }
ours() {
  docker_api "/containers/json?all=1&filters=$(python3 -c 'import json,sys,urllib.parse; print(urllib.parse.quote(json.dumps({"label": ["tessivar.instance=" + sys.argv[1]]})))' "$INSTANCE")" |
    python3 -c 'import json,sys; print("\n".join(c["Id"] for c in json.load(sys.stdin)))'
}
cleanup() {
  if [ -n "$PORTAL_PID" ]; then
    kill "$PORTAL_PID" 2>/dev/null || true
    wait "$PORTAL_PID" 2>/dev/null || true
  fi
  for id in $(ours || true); do
    docker_api "/containers/$id?force=true" -X DELETE >/dev/null || true
  done
  if [ "${KEEP_STATE:-}" = "" ]; then rm -rf "$STATE"; else echo "state and log kept in $STATE"; fi
}
trap cleanup EXIT

"$BIN" -address "127.0.0.1:$PORT" -app-data "$SRC/deploy/" -app-state "$STATE/" -app-config "$STATE/" \
  -instance "$INSTANCE" -expiry 9m -warn-before 10m -max-lifetime 2h -verbose >"$STATE/portal.log" 2>&1 &
PORTAL_PID=$!
for _ in $(seq 1 100); do
  curl -sf "http://127.0.0.1:$PORT/ping" >/dev/null 2>&1 && break
  kill -0 "$PORTAL_PID" 2>/dev/null || { cat "$STATE/portal.log" >&2; exit 1; }
  sleep 0.1
done

status=0
PORTAL_URL="http://127.0.0.1:$PORT" PORTAL_STATE="$STATE/" node "$WORK/node/lifetime_test.mjs" || status=$?
if [ $status -ne 0 ]; then
  echo "--- portal log" >&2
  tail -60 "$STATE/portal.log" >&2
fi
exit $status
