#!/bin/bash
# start-docker-infra.sh: what the Docker back end's integration tests need, started if missing:
# dockerd, the stand-in image under the catalogue's names and the sshd for the ssh transport.
# NVIDIA's image name is left out on purpose: the tests use it as the image the daemon lacks.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
"$HERE/start-dockerd.sh"
# A demo image built from an older stand-in counts as missing; a real (pulled) image is kept.
want=$("$HERE/standin-hash.sh")
missing=()
while read -r image _; do
  [ "$image" = "nvcr.io/nvidia/pytorch:25.08-py3" ] && continue
  labels=$(docker image inspect --format '{{index .Config.Labels "tessivar.demo"}} {{index .Config.Labels "tessivar.standin"}}' \
    "$image" 2>/dev/null) || { missing+=("$image"); continue; }
  [[ $labels == "true "* && $labels != "true $want" ]] && missing+=("$image")
done < <(sed -e 's/#.*//' "$HERE/catalogue-images.txt" | awk 'NF')
if [ ${#missing[@]} -gt 0 ]; then
  "$HERE/build-test-image.sh" "${missing[@]}"
else
  echo "stand-in images present"
fi
"$HERE/start-sshd.sh"
# Certificates for the mutual-TLS transport (a TLS relay in front of the daemon), and a second CA
# that the daemon's certificate does not chain to.
"$HERE/gen-tls-certs.sh" "${INFRA_DIR:-/tmp/tessivar-infra}/tls"
"$HERE/gen-tls-certs.sh" "${INFRA_DIR:-/tmp/tessivar-infra}/tls-other"
