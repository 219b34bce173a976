#!/usr/bin/env bash
# The long reliability runs against the real Docker daemon, on the built portal:
#   - crash loop: SIGKILL at random moments until CHANGES (default 1000) status changes have
#     reached the state file, then a last restart must bring everything to a consistent status;
#   - load: REQUESTS (default 200) concurrent launches and deletions with capacity CAPACITY
#     (default 20).
# Each prints its figures (kills, changes, acknowledged requests, peaks, seconds) and its checks.
# Usage: bench/reliability/run.sh [crash|load]...   (both when none is named)
# The daemon is the one scripts/infra/start-docker-infra.sh starts; only this run's containers are
# touched, and they are removed at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."
BIN=${TESSIVAR_BIN:-build/bin/tessivar}
[ -x "$BIN" ] || { echo "build the portal first: scripts/build.sh" >&2; exit 1; }
export DOCKER_API_VERSION=${DOCKER_API_VERSION:-1.41}
scripts/infra/start-docker-infra.sh >/dev/null
# The tests' own daemon (scripts/infra/test-daemons.sh), never the machine's default socket.
. scripts/infra/test-daemons.sh
export DOCKER_HOST="unix://$TEST_DOCKERD_SOCK"
HERE=tests/integration/reliability
which=("$@")
[ ${#which[@]} -gt 0 ] || which=(crash load)
status=0
for w in "${which[@]}"; do
  case "$w" in
    crash) python3 "$HERE/crash_loop.py" "$BIN" deploy --changes "${CHANGES:-1000}" || status=1 ;;
    load) python3 "$HERE/load.py" "$BIN" deploy --requests "${REQUESTS:-200}" --capacity "${CAPACITY:-20}" || status=1 ;;
    *) echo "unknown run: $w (crash, load)" >&2; exit 2 ;;
  esac
done
exit $status
