#!/usr/bin/env bash
# start-jupyter.sh DIR PORT BASE_URL
# Starts Debian's Jupyter Notebook server on 127.0.0.1:PORT serving under BASE_URL without a
# password, and with the token JUPYTER_TOKEN names (as a portal's environment gets it; without it,
# no token), with every file it writes (config, runtime, notebooks) under DIR. Its pid goes to
# DIR/jupyter.pid and its log to DIR/jupyter.log. Returns once the server answers, or fails after
# 90 seconds. Remote access is allowed because behind the portal the browser's host name (the
# portal's) reaches the server. Stop it with: kill "$(cat DIR/jupyter.pid)".
set -euo pipefail
dir=$1 port=$2 base=$3
mkdir -p "$dir/home" "$dir/notebooks"
export HOME="$dir/home" JUPYTER_CONFIG_DIR="$dir/home/config" JUPYTER_DATA_DIR="$dir/home/data" \
  JUPYTER_RUNTIME_DIR="$dir/home/runtime" IPYTHONDIR="$dir/home/ipython" PYTHONDONTWRITEBYTECODE=1
# Debian's python, whatever else is first on PATH: the kernel and the server are its packages.
export PATH="/usr/bin:$PATH"
# With a token the server reads it from JUPYTER_TOKEN itself: it never shows on a command line.
token=()
[[ -n ${JUPYTER_TOKEN:-} ]] || token=(--NotebookApp.token=)
# The server runs in its own session with no descriptor but its log open: a caller's pipe kept
# open by it would never see end of file.
(
  for fd in /proc/$BASHPID/fd/*; do
    fd=${fd##*/}
    [[ $fd -gt 2 ]] 2>/dev/null && eval "exec $fd>&-" 2>/dev/null
  done
  exec setsid /usr/bin/python3 -m notebook --no-browser --allow-root --ip=127.0.0.1 --port="$port" \
    --port-retries=0 --notebook-dir="$dir/notebooks" --NotebookApp.base_url="$base" \
    "${token[@]}" \
    --NotebookApp.password='' --NotebookApp.open_browser=False \
    --NotebookApp.allow_remote_access=True \
    </dev/null >>"$dir/jupyter.log" 2>&1
) &
echo $! >"$dir/jupyter.pid"
for _ in $(seq 1 180); do
  if /usr/bin/python3 - "$port" "$base" <<'PY' 2>/dev/null; then exit 0; fi
import sys, urllib.request
import os
request = urllib.request.Request("http://127.0.0.1:%s%sapi/status" % (sys.argv[1], sys.argv[2]))
if os.environ.get("JUPYTER_TOKEN"):
    request.add_header("Authorization", "token " + os.environ["JUPYTER_TOKEN"])
urllib.request.urlopen(request, timeout=2).read()
PY
  if ! kill -0 "$(cat "$dir/jupyter.pid")" 2>/dev/null; then
    echo "jupyter exited during start-up; log follows" >&2
    cat "$dir/jupyter.log" >&2
    exit 1
  fi
  sleep 0.5
done
echo "jupyter did not answer within 90 seconds; log follows" >&2
cat "$dir/jupyter.log" >&2
exit 1
