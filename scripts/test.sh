#!/usr/bin/env bash
# Installs every dependency, builds, and runs the whole test suite (unit and integration tests;
# integration tests start the daemons they need through CTest fixtures).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh all
scripts/build.sh
cd "${BUILD_DIR:-build}"
ctest --output-on-failure -j "${CTEST_JOBS:-2}" "$@"
