#!/usr/bin/env bash
# Installs every dependency, builds, and runs the whole test suite: unit and integration tests
# (integration tests start the daemons they need through CTest fixtures), then a Release build of
# the program with Clang (build-clang/), then the unit tests once more in a build with
# AddressSanitizer and UndefinedBehaviorSanitizer (build-sanitize/). Every build here treats
# warnings as errors. TESSIVAR_SKIP_CLANG=1 and TESSIVAR_SKIP_SANITIZE=1 leave those passes out.
# When a pass fails, the script names it and the passes it did not run, and exits with its status.
set -euo pipefail
cd "$(dirname "$0")/.."

passes=("installing the dependencies" "the GCC build" "the GCC tests")
[[ "${TESSIVAR_SKIP_CLANG:-0}" == 1 ]] || passes+=("the Clang build")
[[ "${TESSIVAR_SKIP_SANITIZE:-0}" == 1 ]] || passes+=("the sanitizer build" "the sanitizer tests")
current=0
# pass NAME CMD...: runs one pass; a failure ends the script with the passes left named.
pass() {
  local name=$1 status=0; shift
  echo "test.sh: ${name}" >&2
  "$@" || status=$?
  if ((status != 0)); then
    echo "test.sh: FAILED: ${name} (exit status ${status})" >&2
    local left=("${passes[@]:current+1}")
    if ((${#left[@]} > 0)); then
      printf 'test.sh: not run: %s\n' "${left[@]}" >&2
    fi
    exit "$status"
  fi
  current=$((current + 1))
}

pass "installing the dependencies" scripts/install-deps.sh all

# The daemons that the tests start (their own dockerd, swarm, sshd and others, through
# scripts/infra/) are stopped when this script ends, however it ends; those of them that already
# ran before it began are left alone, and so is every daemon the tests did not start.
TESSIVAR_INFRA_KEEP=$(scripts/infra/stop-infra.sh --list | tr '\n' ' ')
export TESSIVAR_INFRA_KEEP
trap 'scripts/infra/stop-infra.sh || true' EXIT
pass "the GCC build" scripts/build.sh -DTESSIVAR_WERROR=ON
# A test that fails is run once more before it counts as failed: the integration tests drive real
# daemons (dockerd, a swarm, Slurm) whose timing on a loaded 2-core machine varies. A second failure
# fails the run, and the first one stays in the output.
run_ctest() { (cd "${BUILD_DIR:-build}" && ctest --output-on-failure -j "${CTEST_JOBS:-2}" --repeat until-pass:2 "$@"); }
pass "the GCC tests" run_ctest "$@"
if [[ "${TESSIVAR_SKIP_CLANG:-0}" != 1 ]]; then
  # The libraries and the program only: Clang's warnings are what this pass is for.
  pass "the Clang build" env BUILD_DIR=build-clang BUILD_TYPE=Release scripts/build.sh \
    -DCMAKE_CXX_COMPILER=clang++ -DTESSIVAR_WERROR=ON -DTESSIVAR_TESTS=OFF -DTESSIVAR_BENCH=OFF
fi
if [[ "${TESSIVAR_SKIP_SANITIZE:-0}" != 1 ]]; then
  pass "the sanitizer build" env BUILD_DIR=build-sanitize scripts/build.sh -DTESSIVAR_WERROR=ON \
    -DTESSIVAR_SANITIZE=ON -DTESSIVAR_BENCH=OFF
  sanitize_ctest() { (cd build-sanitize && ctest --output-on-failure -j "${CTEST_JOBS:-2}" -LE integration "$@"); }
  pass "the sanitizer tests" sanitize_ctest "$@"
fi
done_list=$(printf '%s, ' "${passes[@]}")
echo "test.sh: every pass succeeded: ${done_list%, }" >&2
