#!/usr/bin/env bash
# One sign-in in Debian's headless Chromium through SimpleSAMLphp's own login form, and the
# sign-out after it. Starts the identity provider (scripts/infra/start-simplesamlphp.sh) and the
# portal on free loopback ports, registers the portal from its metadata, then runs
# simplesamlphp_browser.mjs with the browser tests' Node packages.
#   simplesamlphp_browser.sh <tessivar binary> <source dir> <work dir>
set -euo pipefail
BIN=$1
SRC=$2
WORK=$3
HERE=$(cd "$(dirname "$0")" && pwd)
. "$SRC/tests/browser/common.sh"
export DOCKER_API_VERSION=${DOCKER_API_VERSION:-1.41}

browser_setup "$WORK" "$HERE/simplesamlphp_browser.mjs"

STATE=$(mktemp -d /tmp/tessivar-ssp-browser.XXXXXX)
PORTAL_PID=
cleanup() {
  [ -n "$PORTAL_PID" ] && { kill "$PORTAL_PID" 2>/dev/null || true; wait "$PORTAL_PID" 2>/dev/null || true; }
  [ -f "$STATE/idp/php.pid" ] && kill "$(cat "$STATE/idp/php.pid")" 2>/dev/null || true
  if [ "${KEEP_STATE:-}" = "" ]; then rm -rf "$STATE"; else echo "state and logs kept in $STATE"; fi
}
trap cleanup EXIT

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=portal" -keyout "$STATE/sp.key" -out "$STATE/sp.crt" 2>/dev/null
PORT=$(free_port)
IDP_PORT=$(free_port)
METADATA=$("$SRC/scripts/infra/start-simplesamlphp.sh" "$STATE/idp" "$IDP_PORT")

"$BIN" -address "127.0.0.1:$PORT" -app-data "$SRC/deploy/" -app-state "$STATE/" -app-config "$STATE/" \
  -saml -saml-cert "$STATE/sp.crt" -saml-key "$STATE/sp.key" -saml-idp "$METADATA" \
  -saml-url "http://127.0.0.1:$PORT/" -verbose >"$STATE/portal.log" 2>&1 &
PORTAL_PID=$!
wait_for_portal "$PORTAL_PID" "$PORT" "$STATE/portal.log"
curl -sf "http://127.0.0.1:$PORT/saml/metadata" >"$STATE/sp-metadata.xml"
# SimpleSAMLphp's own default for a service provider that asks for signed assertions: it signs the
# assertion alone.
SIGN=assertion "$SRC/scripts/infra/start-simplesamlphp.sh" --sp "$STATE/idp" "$STATE/sp-metadata.xml"

status=0
PORTAL_URL="http://127.0.0.1:$PORT" IDP_URL="http://127.0.0.1:$IDP_PORT" node "$WORK/node/simplesamlphp_browser.mjs" || status=$?
if [ $status -ne 0 ]; then
  echo "--- portal log" >&2; tail -40 "$STATE/portal.log" >&2
  echo "--- identity provider log" >&2; tail -40 "$STATE/idp/php.log" "$STATE"/idp/log/* >&2 2>/dev/null || true
fi
exit $status
