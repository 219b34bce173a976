#!/usr/bin/env bash
# Long fuzzing runs: bench/fuzz/run.sh [SECONDS] [TARGET...]
# Builds the libFuzzer targets (tests/fuzz/build.sh, into build-fuzz/) and fuzzes each target for
# SECONDS (default 3600), one after the other, at low priority (nice 10) so a shared machine stays
# usable. Prints one line per target with its runs and crash count, and keeps the logs, the grown
# corpora and any crashing input under build-fuzz/fuzz-out/TARGET/. Exit status 1 when any target
# crashed. A crashing input replays with: build-fuzz/fuzz/fuzz_TARGET build-fuzz/fuzz-out/TARGET/crash-...
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-3600}
shift || true
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
nice -n 10 "$root/tests/fuzz/build.sh" "$build" || exit 1
echo "fuzzing each target for ${seconds}s ($(date -u +%FT%TZ), $(nproc) cores)"
FUZZ_OUT=$build/fuzz-out nice -n 10 "$root/tests/fuzz/run.sh" "$build" "$seconds" "$@"
