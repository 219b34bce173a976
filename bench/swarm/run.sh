#!/usr/bin/env bash
# bench/swarm/run.sh [BUILD_DIR]: starts the two-node test swarm when missing, runs the Swarm
# benchmarks and prints Engine API requests/s over the client's mutual-TLS connection pool against
# `curl --cert` started once per request, and the launch-to-running split.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${1:-build}
scripts/infra/start-swarm.sh >/dev/null
cmake --build "$BUILD_DIR" --target swarm_bench >/dev/null
out=$(mktemp)
"$BUILD_DIR/bench/swarm/swarm_bench" --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json >/dev/null
python3 - "$out" <<'PY'
import json, re, sys
def key(name): return "/".join(p for p in name.split("/") if not re.match(r"(min_time|real_time|iterations)", p))
runs = {key(b["name"]): b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def rate(name): return runs[name]["items_per_second"]
one, eight, curl = rate("Ping/Pool/threads:1"), rate("Ping/Pool/threads:8"), rate("Ping/Curl")
print(f"GET /_ping, mutual-TLS pool, 1 thread:  {one:10.0f} requests/s")
print(f"GET /_ping, mutual-TLS pool, 8 threads: {eight:10.0f} requests/s")
print(f"GET /_ping, curl --cert per request:    {curl:10.0f} requests/s")
print(f"ratio pool/curl: {one / curl:.1f}x (1 thread), {eight / curl:.1f}x (8 threads)")
print(f"GET /nodes parsed, pool:                {rate('Nodes/Pool'):10.0f} requests/s")
l = runs["LaunchToRunning"]
print(f"launch to running: {l['total_ms']:.0f} ms: the swarm's part {l['engine_ms'] + l['waits_ms']:.0f} ms "
      f"(Engine calls {l['engine_ms']:.1f} ms, waiting for the task {l['waits_ms']:.0f} ms in 100 ms steps), "
      f"the portal's part {l['portal_ms']:.2f} ms")
PY
rm -f "$out"
