#!/usr/bin/env bash
# Configures the project into a scratch directory only to get CMake's target graph, then checks
# that every library links the libraries whose headers it includes (check-links.py).
set -euo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake -S "$src" -B "$scratch" -G Ninja -DTESSIVAR_BENCH=OFF --graphviz="$scratch/targets.dot" >"$scratch/configure.log" 2>&1 ||
  { cat "$scratch/configure.log"; exit 1; }
python3 "$src/scripts/lint/check-links.py" "$src" "$scratch/targets.dot"
