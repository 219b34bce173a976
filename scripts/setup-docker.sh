#!/usr/bin/env bash
# setup-docker.sh [ENV_FILE]: makes sure a Docker daemon answers and holds the catalogue's images,
# adding only what is missing, then writes the DOCKER_API_VERSION the portal must speak to it into
# ENV_FILE (default state/docker.env, a file of shell assignments that scripts/run.sh can source).
#
#  - No daemon answers on the local socket: installs Debian's docker.io when dockerd is missing and
#    starts the daemon (systemctl where systemd runs, else in the background without it).
#    A DOCKER_HOST that does not answer is reported and left alone.
#  - A catalogue image missing on the daemon is pulled. Where no registry can be reached (or with
#    TESSIVAR_PULL=0) a small local DEMO image is built instead and tagged with the catalogue's name:
#    a stand-in that serves a page and a WebSocket echo under the base URL it is given, not the real
#    notebook or editor, and, as the real images do, answers only to the environment's secret. It is
#    the tests' stand-in (scripts/infra/build-test-image.sh). Demo images carry the label
#    tessivar.demo=true; one built from an older stand-in counts as missing and is replaced.
#  - The portal speaks API 1.49 without negotiating; an older daemon (Debian 12's speaks 1.41)
#    needs DOCKER_API_VERSION, which is written to ENV_FILE. An operator's own setting is kept.
# An operator's own daemon and images are left as they are.
set -euo pipefail
cd "$(dirname "$0")/.."
ENV_FILE=${1:-state/docker.env}
say() { echo "setup-docker: $*"; }
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi

answers() {
  if [[ -n "${DOCKER_HOST:-}" && "${DOCKER_HOST}" != unix://* ]]; then
    docker version >/dev/null 2>&1
  else
    local sock=${DOCKER_HOST:-unix:///var/run/docker.sock}
    $SUDO curl -sf --max-time 3 --unix-socket "${sock#unix://}" http://d/_ping >/dev/null 2>&1
  fi
}

if answers; then
  say "a Docker daemon answers${DOCKER_HOST:+ at $DOCKER_HOST}"
elif [[ -n "${DOCKER_HOST:-}" && "${DOCKER_HOST}" != unix:///var/run/docker.sock ]]; then
  say "the daemon at DOCKER_HOST=$DOCKER_HOST does not answer; start it or unset DOCKER_HOST" >&2
  exit 1
else
  if ! command -v dockerd >/dev/null; then
    say "installing Debian's docker.io"
    $SUDO apt-get update -q
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends \
      docker.io iptables curl busybox-static python3-minimal
  fi
  if [[ "$(cat /proc/1/comm 2>/dev/null)" == systemd ]]; then
    say "starting docker with systemctl"
    $SUDO systemctl start docker
  else
    # Docker's defaults (socket, pid file, data root, /etc/docker/daemon.json), as the package's
    # service would start it; the tests' daemons are others (scripts/infra/start-dockerd.sh).
    log=${DOCKERD_LOG:-/var/log/dockerd.log}
    say "starting dockerd without systemd (log in $log)"
    $SUDO scripts/infra/detach.sh "$log" dockerd &
  fi
  for _ in $(seq 1 100); do answers && break; sleep 0.1; done
  answers || { say "the daemon did not come up" >&2; exit 1; }
fi

docker_cli() { $SUDO docker "$@"; }
if ! command -v docker >/dev/null; then
  say "the docker command is missing: apt-get install docker.io" >&2
  exit 1
fi

# Images: pull what is missing, else build the demo stand-in for it.
mapfile -t missing < <(DOCKER="$SUDO docker" scripts/infra/stale-demo-images.sh)
demo=()
for image in "${missing[@]}"; do
  if [[ "${TESSIVAR_PULL:-1}" != 0 ]]; then
    say "pulling $image"
    if timeout "${TESSIVAR_PULL_TIMEOUT:-1800}" $SUDO docker pull -q "$image" >/dev/null 2>&1; then continue; fi
    say "cannot pull $image"
  fi
  demo+=("$image")
done
if ((${#demo[@]} > 0)); then
  say "building the local DEMO image for: ${demo[*]}"
  DOCKER="$SUDO docker" scripts/infra/build-test-image.sh "${demo[@]}" | sed 's/^/setup-docker: /'
  say "DEMO: these names now run a stand-in (a page and a WebSocket echo), not the real software."
  say "DEMO: remove them with: docker image rm \$(docker image ls -q --filter label=tessivar.demo=true)"
else
  say "every catalogue image is present"
fi

# The API version to speak.
version=${DOCKER_API_VERSION:-}
if [[ -z "$version" ]]; then
  server=$(docker_cli version --format '{{.Server.APIVersion}}' 2>/dev/null || true)
  if [[ -n "$server" ]] && printf '%s\n%s\n' "$server" 1.49 | sort -V -C; then
    [[ "$server" != 1.49 ]] && version=$server
  fi
fi
mkdir -p "$(dirname "$ENV_FILE")"
if [[ -n "$version" ]]; then
  echo "DOCKER_API_VERSION=$version" > "$ENV_FILE"
  say "DOCKER_API_VERSION=$version (written to $ENV_FILE)"
else
  : > "$ENV_FILE"
  say "the daemon speaks API 1.49 or newer; no DOCKER_API_VERSION needed"
fi
