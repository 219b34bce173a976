#!/usr/bin/env bash
# Installs the build dependencies, builds, makes sure a Docker daemon answers and holds the
# catalogue's images (adding only what is missing; see scripts/setup-docker.sh), and runs the portal
# on 127.0.0.1:8000 with the default deployment data in deploy/ and the state file and marker files
# in ./state/. Extra arguments go to tessivar (e.g. -capacity 10 -expiry 2h).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
mkdir -p state
scripts/setup-docker.sh state/docker.env
set -a
# shellcheck disable=SC1091
. state/docker.env
set +a

# Where to go: "/" alone answers an empty 403 until the browser has signed in at /login.
address=127.0.0.1:8000
signin=/login
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[i]} in
    -address | --address) address=${args[i + 1]:-$address} ;;
    -address=* | --address=*) address=${args[i]#*=} ;;
    -saml | --saml | -saml=true | --saml=true) signin=/ ;;  # "/" sends the browser to the identity provider
    --) break ;;
  esac
done
host=${address%:*} port=${address##*:}
case $host in "" | 0.0.0.0 | "[::]" | "::") host=127.0.0.1 ;; esac
echo "tessivar: sign in at http://$host:$port$signin (metrics at http://$host:$port/metrics)" >&2
# Each user's files outlive their environments in state/work/ (-work-root "" turns that off).
exec build/bin/tessivar -app-data deploy/ -app-state state/ -app-config state/ -work-root state/work "$@"
