#!/usr/bin/env bash
# Installs the build dependencies, builds the program alone (in build-run/, without the tests and
# benchmarks), makes sure a Docker daemon answers and holds the catalogue's images (adding only what
# is missing; see scripts/setup-docker.sh), and runs the portal on 127.0.0.1:8000 with the default
# deployment data in deploy/ and the state file and marker files in ./state/. Extra arguments go to
# tessivar (e.g. -capacity 10 -expiry 2h).
#
# The terminal gets one line per step and, once the portal answers /ping, the address to sign in
# at; package, build and setup output and the portal's own log go to state/run.log.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
mkdir -p state
LOG=state/run.log
: >"$LOG"
say() { echo "tessivar: $*" >&2; }
# step TEXT CMD...: runs CMD with its output in the log; on failure shows the log's end.
step() {
  local text=$1; shift
  say "$text (details in $LOG)"
  echo "=== $text: $*" >>"$LOG"
  if ! "$@" >>"$LOG" 2>&1; then
    say "failed: $text; the end of $LOG follows"
    tail -n 30 "$LOG" >&2
    exit 1
  fi
}
step "installing the build dependencies" scripts/install-deps.sh
step "building the program" env BUILD_DIR=build-run BUILD_TYPE=Release scripts/build.sh \
  -DTESSIVAR_TESTS=OFF -DTESSIVAR_BENCH=OFF
# The setup script's own lines (which daemon, which images, whether they are demo stand-ins) are
# worth reading; what it runs (apt, image builds) goes to the log.
say "checking the Docker daemon and the catalogue's images (details in $LOG)"
if ! scripts/setup-docker.sh state/docker.env 2>&1 | tee -a "$LOG" | grep --line-buffered '^setup-docker:' >&2; then
  say "failed: the Docker setup; the end of $LOG follows"
  tail -n 30 "$LOG" >&2
  exit 1
fi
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

# The portal takes this shell's place (Ctrl-C reaches it directly); a watcher prints the sign-in
# line once it answers, or says where to look when it ends first.
say "starting the portal (its log: $LOG)"
portal=$$
( (
  for _ in $(seq 1 600); do
    kill -0 "$portal" 2>/dev/null || { say "the portal ended; the end of $LOG follows"; tail -n 20 "$LOG" >&2; exit 0; }
    if curl -sf --max-time 1 -o /dev/null "http://$host:$port/ping"; then
      say "serving $((SECONDS - started))s after start; metrics at http://$host:$port/metrics; Ctrl-C stops it"
      say "sign in at http://$host:$port$signin"
      exit 0
    fi
    sleep 0.1
  done
  say "the portal does not answer on http://$host:$port/ping; see $LOG"
) & )
# Each user's files outlive their environments in state/work/ (-work-root "" turns that off).
echo "=== the portal: build-run/bin/tessivar -work-root state/work $*" >>"$LOG"
exec build-run/bin/tessivar -app-data deploy/ -app-state state/ -app-config state/ -work-root state/work "$@" >>"$LOG" 2>&1
