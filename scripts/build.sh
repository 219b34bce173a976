#!/usr/bin/env bash
# Configures and builds into build/ (tessivar ends up at build/bin/tessivar).
# Extra arguments go to CMake's configure step, e.g. -DTESSIVAR_SANITIZE=ON.
# Where ccache is installed it caches the compiler's work; paths are taken relative to the checkout,
# so a second clone of the project reuses the first one's objects.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "${launcher[@]}" "$@" >/dev/null
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}"
