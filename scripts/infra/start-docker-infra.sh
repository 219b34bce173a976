#!/bin/bash
# start-docker-infra.sh: what the Docker back end's integration tests need, started if missing:
# the tests' own dockerd (start-dockerd.sh), the stand-in image under the catalogue's names on it,
# the sshd for the ssh transport, and the certificates for the mutual-TLS transport.
# NVIDIA's image name is left out on purpose: the tests use it as the image the daemon lacks, so a
# demo tag of it on this daemon (the tests' own) is dropped.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/infra/test-daemons.sh
. "$HERE/test-daemons.sh"
"$HERE/start-dockerd.sh"
export DOCKER_HOST="unix://$TEST_DOCKERD_SOCK"
unset DOCKER_TLS_VERIFY DOCKER_CERT_PATH DOCKER_CONTEXT
# A demo image built from an older stand-in counts as missing; a real (pulled) image is kept.
mapfile -t missing < <("$HERE/stale-demo-images.sh" | grep -vx 'nvcr.io/nvidia/pytorch:25.08-py3' || true)
if [ ${#missing[@]} -gt 0 ]; then
  "$HERE/build-test-image.sh" "${missing[@]}"
else
  echo "stand-in images present"
fi
if [ "$(docker image inspect --format '{{index .Config.Labels "tessivar.demo"}}' nvcr.io/nvidia/pytorch:25.08-py3 2>/dev/null)" = true ]; then
  docker image rm nvcr.io/nvidia/pytorch:25.08-py3 >/dev/null
fi
"$HERE/start-sshd.sh"
# Certificates for the mutual-TLS transport (a TLS relay in front of the daemon), and a second CA
# that the daemon's certificate does not chain to.
"$HERE/gen-tls-certs.sh" "$TLS_DIR"
"$HERE/gen-tls-certs.sh" "$INFRA_DIR/tls-other"
