#!/usr/bin/env bash
# jupyter_relay_test.sh RELAY_SERVER
# A real Jupyter Notebook server under "/_/7/" on loopback, reached only through the relay: a request
# made while the server starts (held until it answers), the tree page, a kernel made through the
# REST API, its WebSocket channels, and 1+1 evaluated there. The server has a token, as a portal's
# environments do: straight to its port nothing gets in without it, while the relay presents it on
# every request and upgrade and its log never shows it.
set -euo pipefail
relay_server=$1
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
work=$(mktemp -d /tmp/tessivar-jupyter-relay.XXXXXX)
relay_pid=""
cleanup() {
  [[ -n $relay_pid ]] && kill "$relay_pid" 2>/dev/null || true
  [[ -f $work/jupyter.pid ]] && kill "$(cat "$work/jupyter.pid")" 2>/dev/null || true
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

token=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')

# The relay comes first, as in the portal, where a route exists as soon as the container runs.
RELAY_AUTHORIZATION="token $token" "$relay_server" 127.0.0.1:0 "7=127.0.0.1:$port" >"$work/relay.out" 2>"$work/relay.err" &
relay_pid=$!
for _ in $(seq 1 100); do
  [[ -s $work/relay.out ]] && break
  sleep 0.05
done
relay_port=$(head -n1 "$work/relay.out")
[[ -n $relay_port ]] || { echo "relay server did not start"; cat "$work/relay.err"; exit 1; }

# A request made before the server listens waits for it and gets the server's answer, not a 502.
curl -s -o /dev/null -w '%{http_code}' --max-time 60 "http://127.0.0.1:$relay_port/_/7/api/status" \
  >"$work/early.code" &
early_pid=$!
sleep 0.3
JUPYTER_TOKEN=$token "$root/scripts/start-jupyter.sh" "$work" "$port" /_/7/
wait "$early_pid" || true
early=$(cat "$work/early.code")
if [[ $early != 200 ]]; then
  echo "a request made while the server started was answered $early, not 200"
  cat "$work/relay.err"
  exit 1
fi
echo "ok   a request made while the server started was held and answered 200"

# Straight to the server's port: refused without the token, or with another one.
/usr/bin/python3 - "$port" <<'PY'
import http.client, sys
port = int(sys.argv[1])
def status(method, path, headers):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request(method, path, body=b"{}" if method == "POST" else None, headers=headers)
    r = c.getresponse()
    r.read()
    c.close()
    return r.status, r.getheader("Location", "")
failed = False
for method, path, headers in [("GET", "/_/7/api/status", {}), ("GET", "/_/7/api/kernels", {}),
                              ("POST", "/_/7/api/kernels", {"Content-Type": "application/json"}),
                              ("GET", "/_/7/api/contents", {"Authorization": "token wrong"})]:
    code, _ = status(method, path, headers)
    print(("ok   " if code == 403 else "FAIL ") + "direct %s %s without the token: %d" % (method, path, code))
    failed |= code != 403
code, location = status("GET", "/_/7/tree", {})
print(("ok   " if code == 302 and "login" in location else "FAIL ") + "direct tree page goes to the login page: %d %s" % (code, location))
failed |= not (code == 302 and "login" in location)
sys.exit(1 if failed else 0)
PY

if ! /usr/bin/python3 "$here/jupyter_client.py" 127.0.0.1 "$relay_port" /_/7/; then
  echo "--- relay log"; cat "$work/relay.err"
  echo "--- jupyter log"; tail -n 40 "$work/jupyter.log"
  exit 1
fi
# Nothing the relay adds shows the token to the browser: no header field or cookie of any answer,
# no API answer. (Jupyter's own HTML pages embed the token for their scripts, as they do for any
# signed-in user: the owner's browser can read its own environment's token there.)
if ! /usr/bin/python3 - "$relay_port" "$token" <<'PY'
import http.client, sys
port, token = int(sys.argv[1]), sys.argv[2]
for path in ("/_/7/tree", "/_/7/api/status", "/_/7/api/kernels", "/_/7/api/contents", "/_/7/notebooks/x.ipynb"):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request("GET", path, headers={"Host": "portal.test"})
    r = c.getresponse()
    body = r.read().decode("utf-8", "replace")
    fields = "\n".join("%s: %s" % kv for kv in r.getheaders())
    if token in fields or ("/api/" in path and token in body):
        sys.exit("FAIL the token shows in the answer to " + path)
print("ok   no header field or API answer through the relay shows the token")
PY
then
  exit 1
fi
if grep -q "$token" "$work/relay.err"; then
  echo "FAIL the relay's log shows the token"
  exit 1
fi
echo "ok   the relay's log does not show the token"
