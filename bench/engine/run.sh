#!/usr/bin/env bash
# bench/engine/run.sh [BUILD_DIR]: starts dockerd and the stand-in image when missing, runs the
# Engine API benchmarks and prints requests/s of the client over one kept-alive connection against
# curl started once per request, and the launch-to-running split.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${1:-build}
scripts/infra/start-docker-infra.sh >/dev/null
# The tests' own daemon (scripts/infra/test-daemons.sh), never the machine's default socket.
. scripts/infra/test-daemons.sh
export DOCKER_HOST="unix://$TEST_DOCKERD_SOCK"
export DOCKER_API_VERSION=${DOCKER_API_VERSION:-1.41}
cmake --build "$BUILD_DIR" --target engine_bench >/dev/null
out=$(mktemp)
"$BUILD_DIR/bench/engine/engine_bench" --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json >/dev/null
python3 - "$out" <<'PY'
import json, sys
runs = {b["name"].split("/real_time")[0].split("/min_time")[0].split("/iterations")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def rate(name): return runs[name]["items_per_second"]
client, curl = rate("Ping/Client"), rate("Ping/Curl")
print(f"GET /_ping, one kept-alive connection: {client:10.0f} requests/s")
print(f"GET /_ping, curl per request:          {curl:10.0f} requests/s")
print(f"ratio client/curl: {client / curl:.1f}x")
print(f"GET /containers/json parsed:           {rate('ListContainers/Client'):10.0f} requests/s")
l = runs["LaunchToRunning"]
print(f"launch to running: {l['real_time']:.1f} ms: Engine API calls {l['api_ms']:.1f} ms, "
      f"state file writes {l['store_ms']:.2f} ms, the rest of the portal {l['portal_ms']:.3f} ms")
PY
rm -f "$out"
