#!/usr/bin/env bash
# Installs every dependency, builds, and runs the whole test suite: unit and integration tests
# (integration tests start the daemons they need through CTest fixtures), then a Release build of
# the program with Clang (build-clang/), then the unit tests once more in a build with
# AddressSanitizer and UndefinedBehaviorSanitizer (build-sanitize/). Every build here treats
# warnings as errors. TESSIVAR_SKIP_CLANG=1 and TESSIVAR_SKIP_SANITIZE=1 leave those passes out.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh all

# Daemons that the tests start (dockerd, sshd and others, through scripts/infra/) are stopped when
# this script ends, however it ends; those that already ran before it began are left alone.
TESSIVAR_INFRA_KEEP=$(scripts/infra/stop-infra.sh --list | tr '\n' ' ')
export TESSIVAR_INFRA_KEEP
trap 'scripts/infra/stop-infra.sh || true' EXIT
scripts/build.sh -DTESSIVAR_WERROR=ON
# A test that fails is run once more before it counts as failed: the integration tests drive real
# daemons (dockerd, a swarm, Slurm) whose timing on a loaded 2-core machine varies. A second failure
# fails the run, and the first one stays in the output.
(cd "${BUILD_DIR:-build}" && ctest --output-on-failure -j "${CTEST_JOBS:-2}" --repeat until-pass:2 "$@")
if [[ "${TESSIVAR_SKIP_CLANG:-0}" != 1 ]]; then
  # The libraries and the program only: Clang's warnings are what this pass is for.
  BUILD_DIR=build-clang BUILD_TYPE=Release scripts/build.sh -DCMAKE_CXX_COMPILER=clang++ \
    -DTESSIVAR_WERROR=ON -DTESSIVAR_TESTS=OFF -DTESSIVAR_BENCH=OFF
fi
if [[ "${TESSIVAR_SKIP_SANITIZE:-0}" != 1 ]]; then
  BUILD_DIR=build-sanitize scripts/build.sh -DTESSIVAR_WERROR=ON -DTESSIVAR_SANITIZE=ON -DTESSIVAR_BENCH=OFF
  (cd build-sanitize && ctest --output-on-failure -j "${CTEST_JOBS:-2}" -LE integration "$@")
fi
