#!/bin/bash
# apptainer (stand-in): installed as $SLURM_DIR/bin/apptainer by start-slurm.sh, a folder that goes
# first on the PATH of the test portal (whose jobs inherit it) and of the Slurm daemons; never in a
# system folder, so it neither shadows a real apptainer nor is shadowed by one. Apptainer is not
# packaged in Debian 12, and the test host has no registry, so this does not run the image:
# `apptainer run docker://IMAGE [PROGRAM...] ARGS... --port=N` starts Debian's real Jupyter
# Notebook server in the foreground (the job lives as long as it) on the address of the node the
# job runs on (APPTAINER_STANDIN_NODES "NAME=ADDR ...", looked up by SLURMD_NODENAME; 127.0.0.1
# for a node not named there) at port N, serving under the base URL given by
# --ServerApp.base_url= (or the editor's --server-base-path=), with the token and password the
# arguments give. Without a token argument the server reads its token from JUPYTER_TOKEN, which
# passes through from the job's environment as Apptainer passes the host's environment into the
# container.
# Apptainer's own options before the image (--nv, --cleanenv, --env X, ...) are skipped, but for
# -B/--bind SRC:DST with DST under /home/jovyan (the notebook images' home, where the server opens):
# SRC then appears at that place below the server's folder (a link), as the bind shows it there; and
# so are program names (start-notebook.py, jupyter lab) and options the notebook
# does not know. Every call is appended to $APPTAINER_STANDIN_LOG, so tests can check the exact
# command line a job ran. The settings come from apptainer.env beside this file (start-slurm.sh
# writes it), since jobs submitted under other accounts get a cleaned environment.
# Exit status 2: a sub-command other than run/exec, or no image.
# tessivar-apptainer-standin
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=/dev/null
[ -f "$HERE/apptainer.env" ] && . "$HERE/apptainer.env"
INFRA=${INFRA_DIR:-/tmp/tessivar-infra}
LOG=${APPTAINER_STANDIN_LOG:-$INFRA/tslurm/apptainer-calls.log}
JOBS=${APPTAINER_STANDIN_JOBS:-$INFRA/tslurm/jobs}
mkdir -p "$(dirname "$LOG")"
{ printf '%s pid=%s job=%s argv:' "$(date -u +%FT%TZ)" "$$" "${SLURM_JOB_ID:--}"; printf ' %q' "$@"; echo; } >>"$LOG"

case "${1:-}" in
  run|exec) shift ;;
  version|--version) echo "apptainer version 0.0.0-tessivar-standin"; exit 0 ;;
  *) echo "apptainer stand-in: only 'run' is supported, got: ${1:-<none>}" >&2; exit 2 ;;
esac
binds=()
while [ $# -gt 0 ]; do
  case "$1" in
    -B|--bind) binds+=("${2:-}"); shift 2 ;;
    --bind=*) binds+=("${1#--bind=}"); shift ;;
    --env|--env-file|-H|--home|-W|--workdir|--pwd|--mount|--network|--security|-o|--overlay) shift 2 ;;
    -*) shift ;;
    *) break ;;
  esac
done
IMAGE=${1:-}
[ -n "$IMAGE" ] || { echo "apptainer stand-in: no image given" >&2; exit 2; }
shift

port="" base="/" auth=()
for arg in "$@"; do
  case "$arg" in
    --port=*) port=${arg#--port=} ;;
    --ServerApp.base_url=*|--NotebookApp.base_url=*) base=${arg#*=} ;;
    --server-base-path=*) base=${arg#*=} ;;
    --NotebookApp.token=*|--ServerApp.token=*) auth+=("--NotebookApp.token=${arg#*=}") ;;
    --NotebookApp.password=*|--ServerApp.password=*) auth+=("--NotebookApp.password=${arg#*=}") ;;
    *) ;;  # program names and options of the real images' servers
  esac
done
[ -n "$port" ] || { echo "apptainer stand-in: no --port= given" >&2; exit 2; }

# Everything the server writes stays in the job's own directory.
dir=$JOBS/${SLURM_JOB_ID:-$$}
mkdir -p "$dir/home" "$dir/notebooks"
for bind in ${binds[@]+"${binds[@]}"}; do
  src=${bind%%:*} dst=${bind#*:}
  dst=${dst%%:*}
  case $dst in
    /home/jovyan/?*) rel=${dst#/home/jovyan/}
      mkdir -p "$(dirname "$dir/notebooks/$rel")"
      ln -sfn "$src" "$dir/notebooks/$rel" ;;
  esac
done
# The node's own address: what the portal finds as the node's NodeAddr.
ip=127.0.0.1
for entry in ${APPTAINER_STANDIN_NODES:-}; do
  [ "${entry%%=*}" = "${SLURMD_NODENAME:-}" ] && ip=${entry#*=}
done
export HOME="$dir/home" JUPYTER_CONFIG_DIR="$dir/home/config" JUPYTER_DATA_DIR="$dir/home/data" \
  JUPYTER_RUNTIME_DIR="$dir/home/runtime" IPYTHONDIR="$dir/home/ipython" PYTHONDONTWRITEBYTECODE=1
export PATH="/usr/bin:$PATH"
echo "apptainer stand-in: $IMAGE as Jupyter Notebook on $ip:$port under $base"
exec /usr/bin/python3 -m notebook --no-browser --allow-root --ip="$ip" --port="$port" --port-retries=0 \
  --notebook-dir="$dir/notebooks" --NotebookApp.base_url="$base" ${auth[@]+"${auth[@]}"} \
  --NotebookApp.open_browser=False --NotebookApp.allow_remote_access=True
