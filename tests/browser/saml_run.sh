#!/usr/bin/env bash
# SAML sign-in and sign-out in Debian's headless Chromium, through the pysaml2 test identity
# provider's login form (tests/integration/saml). Starts the provider and the portal on free
# loopback ports, then runs saml_test.mjs.
#   saml_run.sh <tessivar binary> <source dir> <work dir>
# The portal's Docker back end comes from the docker_infra fixture; the test launches nothing.
set -euo pipefail
BIN=$1
SRC=$2
WORK=$3
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/common.sh"
SAML="$SRC/tests/integration/saml"
export DOCKER_API_VERSION=${DOCKER_API_VERSION:-1.41}

browser_setup "$WORK" "$HERE/saml_test.mjs"

STATE=$(mktemp -d /tmp/tessivar-saml-browser.XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  if [ "${KEEP_STATE:-}" = "" ]; then rm -rf "$STATE"; else echo "state and logs kept in $STATE"; fi
}
trap cleanup EXIT

for who in sp idp; do
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$who" \
    -keyout "$STATE/$who.key" -out "$STATE/$who.crt" 2>/dev/null
done
PORT=$(free_port)
/usr/bin/python3 "$SAML/pysaml2_idp.py" --port-file "$STATE/idp.port" --cert "$STATE/idp.crt" --key "$STATE/idp.key" \
  --sp-metadata "http://127.0.0.1:$PORT/saml/metadata" --work "$STATE" >"$STATE/idp.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 1 300); do
  [ -s "$STATE/idp.port" ] && break
  kill -0 "${PIDS[0]}" 2>/dev/null || { cat "$STATE/idp.log" >&2; exit 1; }
  sleep 0.1
done
IDP="http://127.0.0.1:$(cat "$STATE/idp.port")"
# Users without eduPersonPrincipalName sign out through a SAML logout request for their uid.
curl -sf "$IDP/control?attributes=%7B%22uid%22%3A%5B%22alice%22%5D%2C%22email%22%3A%5B%22alice%40example.org%22%5D%7D" >/dev/null

"$BIN" -address "127.0.0.1:$PORT" -app-data "$SRC/deploy/" -app-state "$STATE/" -app-config "$STATE/" \
  -saml -saml-cert "$STATE/sp.crt" -saml-key "$STATE/sp.key" -saml-idp "$IDP/metadata" \
  -saml-url "http://127.0.0.1:$PORT/" -verbose >"$STATE/portal.log" 2>&1 &
PIDS+=($!)
wait_for_portal "${PIDS[1]}" "$PORT" "$STATE/portal.log"

status=0
PORTAL_URL="http://127.0.0.1:$PORT" IDP_URL="$IDP" node "$WORK/node/saml_test.mjs" || status=$?
if [ $status -ne 0 ]; then
  echo "--- portal log" >&2; tail -40 "$STATE/portal.log" >&2
  echo "--- idp log" >&2; tail -40 "$STATE/idp.log" >&2
fi
exit $status
