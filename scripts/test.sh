#!/usr/bin/env bash
# Installs every dependency, builds, and runs the whole test suite: unit and integration tests
# (integration tests start the daemons they need through CTest fixtures), then the unit tests once
# more in a build with AddressSanitizer and UndefinedBehaviorSanitizer (build-sanitize/).
# TESSIVAR_SKIP_SANITIZE=1 leaves the sanitizer pass out.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh all

# Daemons that the tests start (dockerd, sshd and others, through scripts/infra/) are stopped when
# this script ends, however it ends; those that already ran before it began are left alone.
TESSIVAR_INFRA_KEEP=$(scripts/infra/stop-infra.sh --list | tr '\n' ' ')
export TESSIVAR_INFRA_KEEP
trap 'scripts/infra/stop-infra.sh || true' EXIT
scripts/build.sh
(cd "${BUILD_DIR:-build}" && ctest --output-on-failure -j "${CTEST_JOBS:-2}" "$@")
if [[ "${TESSIVAR_SKIP_SANITIZE:-0}" != 1 ]]; then
  BUILD_DIR=build-sanitize scripts/build.sh -DTESSIVAR_SANITIZE=ON -DTESSIVAR_BENCH=OFF
  (cd build-sanitize && ctest --output-on-failure -j "${CTEST_JOBS:-2}" -LE integration "$@")
fi
