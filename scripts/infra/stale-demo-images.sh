#!/bin/bash
# stale-demo-images.sh: prints, one a line, the catalogue's images that the daemon (DOCKER_HOST,
# or DOCKER for the command) lacks, or holds only as a demo stand-in built from an older
# notebook-standin.py (one that may not enforce the environment's secret). A real (pulled) image
# is never listed.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
DOCKER=${DOCKER:-docker}
want=$("$HERE/standin-hash.sh")
while read -r image _; do
  labels=$($DOCKER image inspect --format '{{index .Config.Labels "tessivar.demo"}} {{index .Config.Labels "tessivar.standin"}}' \
    "$image" 2>/dev/null) || { echo "$image"; continue; }
  if [[ $labels == "true "* && $labels != "true $want" ]]; then echo "$image"; fi
done < <(sed -e 's/#.*//' "$HERE/catalogue-images.txt" | awk 'NF')
