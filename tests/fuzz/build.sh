#!/usr/bin/env bash
# build.sh [BUILD_DIR]: builds the libFuzzer targets with Debian's clang into BUILD_DIR (default
# build-fuzz/ at the top of the repository); the binaries end up in BUILD_DIR/fuzz/.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-fuzz}
CC=${FUZZ_CC:-clang} CXX=${FUZZ_CXX:-clang++}
command -v "$CXX" >/dev/null || { echo "build.sh: $CXX not found (scripts/install-deps.sh all installs it)" >&2; exit 1; }
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -gline-tables-only"
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" "${launcher[@]}" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DTESSIVAR_FUZZ=ON -DTESSIVAR_TESTS=OFF -DTESSIVAR_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz_all -j "${JOBS:-$(nproc)}"
