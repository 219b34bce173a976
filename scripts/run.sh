#!/usr/bin/env bash
# Installs the build dependencies, builds, and runs the portal on 127.0.0.1:8000 with the default
# deployment data in deploy/ and the state file in ./state/. Extra arguments go to tessivar.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
mkdir -p state
exec build/bin/tessivar -app-data deploy/ -app-state state/ -app-config state/ "$@"
