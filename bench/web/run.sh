#!/usr/bin/env bash
# Load on the web front beside nginx, in one run on loopback: wrk against nginx serving a small
# static file, then against the portal's "/ping" (answered on the I/O thread) and its GET
# "/environments" (sign-in, store read and text rendering, also on the I/O thread). Prints requests/s
# and each portal figure as a ratio of nginx's.
#   bench/web/run.sh [tessivar binary]      (default build/bin/tessivar)
# Environment: DURATION (default 5s), CONNECTIONS (50), THREADS (2), DOCKER_API_VERSION (1.41).
# Needs wrk and nginx (scripts/deps/web.apt) and a Docker daemon for the portal's back end
# (the tests' own, scripts/infra/start-dockerd.sh, started here); the back end sees no traffic here.
set -euo pipefail
cd "$(dirname "$0")/../.."
BIN=${1:-build/bin/tessivar}
DURATION=${DURATION:-5s}
CONNECTIONS=${CONNECTIONS:-50}
THREADS=${THREADS:-2}
export DOCKER_API_VERSION=${DOCKER_API_VERSION:-1.41}
scripts/infra/start-dockerd.sh >/dev/null
# The tests' own daemon (scripts/infra/test-daemons.sh), never the machine's default socket.
. scripts/infra/test-daemons.sh
export DOCKER_HOST="unix://$TEST_DOCKERD_SOCK"

WORK=$(mktemp -d /tmp/tessivar-bench-web.XXXXXX)
chmod 755 "$WORK"  # nginx's workers drop to an unprivileged user
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
NGINX_PORT=$(free_port)
PORTAL_PORT=$(free_port)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# nginx: two workers (one per core), no access log, keep-alive, a 3-byte file like "/ping"'s body.
mkdir -p "$WORK/nginx/html" "$WORK/nginx/logs"
printf 'OK\n' >"$WORK/nginx/html/small.txt"
cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes 2;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $WORK/nginx/body;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/nginx/html;
  }
}
CONF
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -g 'daemon off;' &
PIDS+=($!)

# The portal, with two running environments of the signed-in user and one killed of another.
cat >"$WORK/tessivar.db.json" <<'JSON'
[{"ID":1,"User":"anonymous","Flavor":"jupyter/scipy","Status":"running","Expiry":"2030-01-01T00:00:00Z","Allocation":"tiny"},{"ID":2,"User":"anonymous","Flavor":"jupyter/r","Status":"running","Expiry":"2030-01-01T00:00:00Z","Allocation":"small"},{"ID":3,"User":"someone","Flavor":"jupyter/r","Status":"killed","Expiry":"2030-01-01T00:00:00Z","Allocation":"small"}]
JSON
"$BIN" -address "127.0.0.1:$PORTAL_PORT" -app-data deploy/ -app-state "$WORK/" -app-config "$WORK/" \
  >"$WORK/portal.log" 2>&1 &
PIDS+=($!)

for port in "$NGINX_PORT" "$PORTAL_PORT"; do
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.1
  done
done
curl -sf "http://127.0.0.1:$NGINX_PORT/small.txt" >/dev/null
curl -sf "http://127.0.0.1:$PORTAL_PORT/ping" >/dev/null || { cat "$WORK/portal.log" >&2; exit 1; }
ENVIRONMENTS=$(curl -sf -H 'Cookie: user=anonymous' "http://127.0.0.1:$PORTAL_PORT/environments")

rate() {  # url [header...]: requests/s as wrk reports it
  local url=$1
  shift
  local args=()
  for h in "$@"; do args+=(-H "$h"); done
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" "${args[@]}" "$url" | awk '/^Requests\/sec:/ {print $2}'
}

echo "wrk -t$THREADS -c$CONNECTIONS -d$DURATION on loopback; GET /environments answers ${#ENVIRONMENTS} bytes"
NGINX=$(rate "http://127.0.0.1:$NGINX_PORT/small.txt")
PING=$(rate "http://127.0.0.1:$PORTAL_PORT/ping")
LIST=$(rate "http://127.0.0.1:$PORTAL_PORT/environments" 'Cookie: user=anonymous')
printf '%-34s %12s %8s\n' "target" "requests/s" "x nginx"
printf '%-34s %12.0f %8.2f\n' "nginx static file (3 bytes)" "$NGINX" 1
printf '%-34s %12.0f %8.2f\n' "portal /ping" "$PING" "$(echo "$PING / $NGINX" | bc -l)"
printf '%-34s %12.0f %8.2f\n' "portal GET /environments" "$LIST" "$(echo "$LIST / $NGINX" | bc -l)"
