#!/usr/bin/env bash
# Installs the build dependencies, builds, makes sure a Docker daemon answers and holds the
# catalogue's images (adding only what is missing; see scripts/setup-docker.sh), and runs the portal
# on 127.0.0.1:8000 with the default deployment data in deploy/ and the state file and marker files
# in ./state/. Extra arguments go to tessivar (e.g. -capacity 10 -expiry 2h).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
mkdir -p state
scripts/setup-docker.sh state/docker.env
set -a
# shellcheck disable=SC1091
. state/docker.env
set +a
exec build/bin/tessivar -app-data deploy/ -app-state state/ -app-config state/ "$@"
