#!/usr/bin/env bash
# The portal in a real browser, against the real Docker daemon: starts the portal on a free
# loopback port with the default deployment data and a fresh state directory, installs the pinned
# browser driver (npm ci) and runs portal_test.mjs in Debian's headless Chromium.
#   run.sh <tessivar binary> <source dir> <work dir> [test script, portal_test.mjs by default]
# The daemon and the stand-in images come from the docker_infra test fixture
# (scripts/infra/start-docker-infra.sh). The test owns the daemon while it runs (CTest's resource
# lock): every labelled container it finds at the end is one its portal started, and is removed.
set -euo pipefail
BIN=$1
SRC=$2
WORK=$3
TEST=${4:-portal_test.mjs}
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/common.sh"
# The tests' own daemon (DOCKER_HOST, which CTest sets), never the machine's default socket.
export DOCKER_HOST=${DOCKER_HOST:-unix://${INFRA_DIR:-/tmp/tessivar-infra}/dockerd/docker.sock}
SOCK=${DOCKER_HOST#unix://}
export DOCKER_API_VERSION=${DOCKER_API_VERSION:-1.41}

browser_setup "$WORK" "$HERE/$TEST"

docker_api() { curl -sf --unix-socket "$SOCK" "http://d/v$DOCKER_API_VERSION$1" "${@:2}"; }
labelled() { docker_api '/containers/json?filters=%7B%22label%22%3A%5B%22tessivar%22%5D%7D' |
  python3 -c 'import json,sys; print("\n".join(c["Id"] for c in json.load(sys.stdin)))'; }

if [ -n "$(labelled)" ]; then
  echo "the daemon already runs labelled environments of another portal; the test needs it to itself" >&2
  exit 1
fi

STATE=$(mktemp -d /tmp/tessivar-browser.XXXXXX)
PORT=$(free_port)
PORTAL_PID=""
cleanup() {
  if [ -n "$PORTAL_PID" ]; then
    kill "$PORTAL_PID" 2>/dev/null || true
    wait "$PORTAL_PID" 2>/dev/null || true
  fi
  for id in $(labelled || true); do
    docker_api "/containers/$id?force=true" -X DELETE >/dev/null || true
  done
  if [ "${KEEP_STATE:-}" = "" ]; then rm -rf "$STATE"; else echo "state and log kept in $STATE"; fi
}
trap cleanup EXIT

# A per-user limit of 1 makes the second launch show the limit notice (LIMIT changes it).
"$BIN" -address "127.0.0.1:$PORT" -app-data "$SRC/deploy/" -app-state "$STATE/" -app-config "$STATE/" \
  -limit "${LIMIT:-1}" -verbose >"$STATE/portal.log" 2>&1 &
PORTAL_PID=$!
wait_for_portal "$PORTAL_PID" "$PORT" "$STATE/portal.log"

status=0
PORTAL_URL="http://127.0.0.1:$PORT" PORTAL_CONFIG="$STATE/" SHOTS="$WORK/screenshots" node "$WORK/node/$TEST" || status=$?
if [ $status -ne 0 ]; then
  echo "--- portal log" >&2
  tail -60 "$STATE/portal.log" >&2
fi
exit $status
