#!/usr/bin/env bash
# jupyter_relay_test.sh RELAY_SERVER
# A real Jupyter Notebook server under "/_/7/" on loopback, reached only through the relay: a request
# made while the server starts (held until it answers), the tree page, a kernel made through the
# REST API, its WebSocket channels, and 1+1 evaluated there.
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

# The relay comes first, as in the portal, where a route exists as soon as the container runs.
"$relay_server" 127.0.0.1:0 "7=127.0.0.1:$port" >"$work/relay.out" 2>"$work/relay.err" &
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
"$root/scripts/start-jupyter.sh" "$work" "$port" /_/7/
wait "$early_pid" || true
early=$(cat "$work/early.code")
if [[ $early != 200 ]]; then
  echo "a request made while the server started was answered $early, not 200"
  cat "$work/relay.err"
  exit 1
fi
echo "ok   a request made while the server started was held and answered 200"

if ! /usr/bin/python3 "$here/jupyter_client.py" 127.0.0.1 "$relay_port" /_/7/; then
  echo "--- relay log"; cat "$work/relay.err"
  echo "--- jupyter log"; tail -n 40 "$work/jupyter.log"
  exit 1
fi
