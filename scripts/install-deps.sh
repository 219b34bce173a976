#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages. Idempotent: only packages that
# are missing are installed, and apt's lists are refreshed only when something is missing.
#   scripts/install-deps.sh            build dependencies only
#   scripts/install-deps.sh all        build and every test dependency (scripts/deps/*.apt)
set -euo pipefail
cd "$(dirname "$0")/.."

lists=(scripts/deps/build.apt)
if [[ "${1:-}" == "all" ]]; then
  lists=(scripts/deps/*.apt)
fi

mapfile -t wanted < <(cat "${lists[@]}" | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)
missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
if ((${#missing[@]} == 0)); then
  exit 0
fi
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}" >&2
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
