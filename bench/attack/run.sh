#!/usr/bin/env bash
# bench/attack/run.sh: one attacker address against two portal builds, one after the other, in one
# run, and their figures side by side (attack.py says what each phase does).
#   bench/attack/run.sh [BEFORE_BINARY] [AFTER_BINARY]
# AFTER_BINARY defaults to build/bin/tessivar; BEFORE_BINARY to $BEFORE (e.g. a build of an
# earlier commit: git worktree add /tmp/before <commit> && BUILD_DIR=build /tmp/before/scripts/build.sh).
# With one build only, give the same binary twice. Needs the tests' Docker daemon with the
# catalogue's images (scripts/infra/start-docker-infra.sh) for the relayed request; NO_RELAY=1
# leaves the relay out. IDLE, SLOW, HEADS, POSTS and SAMPLES scale the attack (defaults 20000,
# 5000, 5000, 40, 200); ATTACKER is the attacker's address (default 127.0.0.2); REOPEN how many
# connections each attacker process reopens per second after the portal closed them (default 400).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
before=${1:-${BEFORE:-}}
after=${2:-$root/build/bin/tessivar}
[ -n "$before" ] || { echo "usage: $0 BEFORE_BINARY [AFTER_BINARY]" >&2; exit 2; }
out=$(mktemp -d /tmp/tessivar-attack-run.XXXXXX)
args=(--idle "${IDLE:-20000}" --slow "${SLOW:-5000}" --heads "${HEADS:-5000}" --posts "${POSTS:-40}"
      --samples "${SAMPLES:-200}" --attacker "${ATTACKER:-127.0.0.2}" --reopen "${REOPEN:-400}")
[ -z "${NO_RELAY:-}" ] || args+=(--no-relay)
export DOCKER_API_VERSION=${DOCKER_API_VERSION:-1.41}
# The tests' own daemon (scripts/infra/test-daemons.sh), never the machine's default socket.
. "$root"/scripts/infra/test-daemons.sh
export DOCKER_HOST="unix://$TEST_DOCKERD_SOCK"
ulimit -n "$(ulimit -Hn)"
for which in before after; do
  bin=$before; [ $which = after ] && bin=$after
  echo "== $which: $bin"
  python3 "$root/bench/attack/attack.py" "$bin" "$root/deploy" --label "$which" --json "$out/$which.json" "${args[@]}" || true
done
python3 - "$out/before.json" "$out/after.json" <<'PY'
import json, sys
before, after = (json.load(open(p)) for p in sys.argv[1:3])
def show(v):
    if isinstance(v, dict) and "p99_ms" in v:
        return f"p50 {v['p50_ms']} ms, p99 {v['p99_ms']} ms, {v['failed']}/{v['samples']} failed"
    return json.dumps(v)
print(f"\n{'figure':<26} {'before':<52} after")
for key in after:
    if key == "label":
        continue
    print(f"{key:<26} {show(before.get(key, '-')):<52} {show(after[key])}")
PY
echo "figures: $out"
