#!/usr/bin/env bash
# bench/relay/run.sh: the relay side by side with nginx and configurable-http-proxy, in one run, on
# loopback, against the same targets (an nginx answering a small body and a 256 KiB file, and a
# WebSocket echo server). Every figure is also given as a ratio to nginx as reverse proxy.
#   BUILD_DIR=build SECONDS_PER_RUN=4 bench/relay/run.sh
# Needs nginx, wrk and configurable-http-proxy (scripts/install-deps.sh all) and the four bench
# programs (cmake --build $BUILD_DIR --target relay_bench_server relay_ws_echo_server relay_ws_load
# relay_latency_load).
# SCENARIOS picks what runs (default "throughput websocket memory latency"; "idleload", "cpu" and
# "syscalls" on request). The latency scenario
# sends small-body requests at a fixed rate (LATENCY_RATE, default half of what nginx as proxy
# reached at 50 connections in this run, measured first if the throughput scenario is not run) for
# LATENCY_SECONDS (default 2 x SECONDS_PER_RUN) on 50 connections, LATENCY_ROUNDS times (default 3)
# with the order of the targets turned round each time, and reports the median of the rounds.
# LOAD_CPUS pins the load generators with taskset (e.g. LOAD_CPUS=1), PROXY_CPUS the proxies.
# ROUNDS (default 3) repeats the throughput and WebSocket scenarios; each figure is the median of
# the rounds, and the portal/nginx ratio of every round is listed beside it. BASELINE_SERVER adds a
# column "before" for a second build of relay_bench_server (say, the last commit's), measured in the
# same rounds, so a change is judged against the same load on the machine.
# PORTAL_SERVER runs another build of relay_bench_server (e.g. one made with -DTESSIVAR_IO_URING=ON),
# PORTAL_IO_THREADS gives it a number of I/O threads. SCENARIOS=syscalls counts system calls per
# relayed request with strace.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
[[ $build = /* ]] || build="$root/$build"
secs=${SECONDS_PER_RUN:-4}
scenarios=${SCENARIOS:-throughput websocket memory latency}
has() { [[ " $scenarios " == *" $1 "* ]]; }
lat_secs=${LATENCY_SECONDS:-$((2 * secs))}
lat_rounds=${LATENCY_ROUNDS:-3}
# Command prefixes that pin load generators and proxies to the CPUs given (none: all CPUs). taskset
# runs the program in its own place, so a background proxy's $! stays the proxy's pid.
load_pin=(); [[ -z ${LOAD_CPUS:-} ]] || load_pin=(taskset -c "$LOAD_CPUS")
proxy_pin=(); [[ -z ${PROXY_CPUS:-} ]] || proxy_pin=(taskset -c "$PROXY_CPUS")
# REALTIME=1 runs the targets and proxies, and the latency scenario's load generator one step above
# them, under the real-time FIFO policy (root only), so that other work on a shared machine (builds)
# does not land in the figures. Meant for SCENARIOS=latency: a saturating load under it would keep
# the rest of the machine off the CPU for the length of the run.
server_rt=(); latency_rt=()
if [[ -n ${REALTIME:-} ]]; then server_rt=(chrt -f 20); latency_rt=(chrt -f 21); fi
work=$(mktemp -d /tmp/tessivar-relay-bench.XXXXXX)
# 1,000 relayed WebSockets take two descriptors each in the proxy.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for f in "$work"/*.nginx.pid; do [[ -f $f ]] && kill "$(cat "$f")" 2>/dev/null || true; done
  sleep 0.3
  [[ -n ${KEEP_WORK:-} ]] || rm -rf "$work"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 1 100); do (echo >"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; echo "port $1 did not open" >&2; return 1; }
# Resident set of a process and its children, in KiB.
rss_tree() { ps -o rss= --pid "$1" --ppid "$1" | awk '{s+=$1} END {print s}'; }

up=$(free_port); ws=$(free_port); ngx=$(free_port); chp=$(free_port); chp_api=$(free_port); portal=$(free_port)
# nginx workers run as nobody: they must be able to read the file.
chmod 755 "$work"
head -c $((256 * 1024)) /dev/urandom >"$work/big.bin"
chmod 644 "$work/big.bin"
mkdir -p "$work/tmp"

# The target: nginx with two workers, a small body and a 256 KiB file.
cat >"$work/up.conf" <<CONF
worker_processes 2;
pid $work/up.nginx.pid;
events { worker_connections 8192; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  server {
    listen 127.0.0.1:$up backlog=4096;
    keepalive_requests 100000000;
    location = /_/1/small { default_type text/plain; return 200 "hello, world\n"; }
    location = /_/1/big { default_type application/octet-stream; alias $work/big.bin; }
  }
}
CONF
"${server_rt[@]}" nginx -e "$work/up.err" -p "$work" -c "$work/up.conf"
"${server_rt[@]}" "$build/bench/relay/relay_ws_echo_server" "$ws" & pids+=($!)

# nginx as reverse proxy: two workers, kept-alive upstream connections, upgrades for /_/2/.
cat >"$work/proxy.conf" <<CONF
worker_processes 2;
pid $work/proxy.nginx.pid;
events { worker_connections 8192; }
http {
  access_log off;
  client_body_temp_path $work/tmp/pbody;
  proxy_temp_path $work/tmp/pproxy;
  upstream app { server 127.0.0.1:$up; keepalive 32; }
  upstream echo { server 127.0.0.1:$ws; }
  server {
    listen 127.0.0.1:$ngx backlog=4096;
    keepalive_requests 100000000;
    location /_/2/ {
      proxy_pass http://echo;
      proxy_http_version 1.1;
      proxy_set_header Upgrade \$http_upgrade;
      proxy_set_header Connection "upgrade";
      proxy_set_header Host \$host;
      proxy_read_timeout 3600s;
    }
    location / {
      proxy_pass http://app;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$host;
    }
  }
}
CONF
"${server_rt[@]}" "${proxy_pin[@]}" nginx -e "$work/proxy.err" -p "$work" -c "$work/proxy.conf"

# configurable-http-proxy (JupyterHub's), the target by default and the echo server for /_/2.
export CONFIGPROXY_AUTH_TOKEN=bench-token
# Debian installs its modules under /usr/share/nodejs; a node from elsewhere does not look there.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
configurable-http-proxy --ip 127.0.0.1 --port "$chp" --api-ip 127.0.0.1 --api-port "$chp_api" \
  --default-target "http://127.0.0.1:$up" --log-level error >"$work/chp.log" 2>&1 & pids+=($!)
chp_pid=$!

# The portal's server with its relay checks.
"${server_rt[@]}" "${proxy_pin[@]}" "${PORTAL_SERVER:-$build/bench/relay/relay_bench_server}" "127.0.0.1:$portal" 127.0.0.1 "$up" "$ws" ${PORTAL_IO_THREADS:-} >"$work/portal.out" 2>"$work/portal.err" & pids+=($!)
portal_pid=$!
before_ports=()
if [[ -n ${BASELINE_SERVER:-} ]]; then
  before=$(free_port)
  "${server_rt[@]}" "${proxy_pin[@]}" "$BASELINE_SERVER" "127.0.0.1:$before" 127.0.0.1 "$up" "$ws" ${PORTAL_IO_THREADS:-} >"$work/before.out" 2>"$work/before.err" & pids+=($!)
  before_pid=$!
  before_ports=("$before")
fi

for p in $up $ws $ngx $chp $chp_api $portal "${before_ports[@]}"; do wait_port "$p"; done
/usr/bin/python3 - "$chp_api" "$ws" <<'PY'
import sys, urllib.request
req = urllib.request.Request("http://127.0.0.1:%s/api/routes/_/2" % sys.argv[1], method="POST",
                             data=('{"target": "http://127.0.0.1:%s"}' % sys.argv[2]).encode(),
                             headers={"Authorization": "token bench-token"})
urllib.request.urlopen(req).read()
PY

declare -A port=([direct]=$up [nginx]=$ngx [chp]=$chp [portal]=$portal)
declare -A ws_port=([direct]=$ws [nginx]=$ngx [chp]=$chp [portal]=$portal)
names=(direct nginx portal chp)
if [[ -n ${BASELINE_SERVER:-} ]]; then
  port[before]=$before; ws_port[before]=$before
  names=(direct nginx portal before chp)
fi
rounds=${ROUNDS:-3}
declare -A result
median() { tr ' ' '\n' | sort -g | awk 'NF {v[n++]=$1} END {if (n == 0) print "-"; else if (n % 2) print v[int(n/2)]; else printf "%.3f\n", (v[n/2-1] + v[n/2]) / 2}'; }
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# wrk: requests/s, transfer/s in MB, p99 latency in ms.
run_wrk() { # name connections path
  local out
  out=$("${load_pin[@]}" wrk -t2 -c"$2" -d"${secs}s" --latency -H "Cookie: user=anonymous" "http://127.0.0.1:${port[$1]}$3")
  local rps p99 tput
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  tput=$(awk '/^Transfer\/sec:/ {v=$2; if (v ~ /GB/) {sub("GB","",v); v*=1024} else if (v ~ /MB/) sub("MB","",v); else if (v ~ /KB/) {sub("KB","",v); v/=1024}; print v}' <<<"$out")
  p99=$(awk '$1=="99%" {v=$2; if (v ~ /us/) {sub("us","",v); v/=1000} else if (v ~ /ms/) sub("ms","",v); else if (v ~ /s/) {sub("s","",v); v*=1000}; print v}' <<<"$out")
  if grep -q "Non-2xx" <<<"$out"; then echo "WARNING: $1 answered non-2xx on $3" >&2; fi
  echo "$rps $tput $p99"
}

# Each scenario runs against every target in turn. configurable-http-proxy goes last and is given
# a moment afterwards: node keeps working (and collecting garbage) for a while after a load ends,
# which would otherwise land on whoever is measured next.
settle() { [[ $1 == chp ]] && sleep 2 || sleep 0.3; }
# Every figure of a round goes to rounds[round.name.key]; the median of the rounds is the result.
declare -A rounds
keep() { rounds[$1.$2.$3]=$4; }
# CPU time of the proxy under test (the scheduler's own per-thread account, in ns): nginx's
# workers, or the portal's process.
proxy_tasks() {
  case $1 in
    nginx) local w; for w in $(pgrep -P "$(cat "$work/proxy.nginx.pid")"); do echo /proc/"$w"/task/*; done ;;
    portal) echo /proc/"$portal_pid"/task/* ;;
    before) echo /proc/"$before_pid"/task/* ;;
  esac
}
proxy_cpu_ns() { local t s=0; for t in $(proxy_tasks "$1"); do s=$((s + $(cut -d' ' -f1 "$t/schedstat" 2>/dev/null || echo 0))); done; echo "$s"; }
ws_scenarios=("pingpong 20 32" "pingpong 1 32" "stream 4 256" "stream 4 16384")
for round in $(seq 1 "$rounds"); do
  if has throughput; then
    for n in "${names[@]}"; do read -r a _ b < <(run_wrk "$n" 50 /_/1/small); keep "$round" "$n" small50 "$a"; keep "$round" "$n" p99 "$b"; settle "$n"; done
    for n in "${names[@]}"; do read -r a _ _ < <(run_wrk "$n" 8 /_/1/small); keep "$round" "$n" small8 "$a"; settle "$n"; done
    for n in "${names[@]}"; do read -r _ a _ < <(run_wrk "$n" 50 /_/1/big); keep "$round" "$n" big "$a"; settle "$n"; done
  fi
  if has websocket; then
    i=0
    for s in "${ws_scenarios[@]}"; do
      read -r mode conns size <<<"$s"
      for n in "${names[@]}"; do
        cpu_before=$(proxy_cpu_ns "$n")
        line=$("${load_pin[@]}" "$build/bench/relay/relay_ws_load" 127.0.0.1 "${ws_port[$n]}" /_/2/ws "$mode" "$conns" "$size" "$secs")
        cpu_after=$(proxy_cpu_ns "$n")
        msgs=$(sed -E 's/.*messages_per_s=([0-9.]+).*/\1/' <<<"$line")
        keep "$round" "$n" "ws$i" "$msgs"
        keep "$round" "$n" "wsmb$i" "$(sed -E 's/.*mb_per_s=([0-9.]+).*/\1/' <<<"$line")"
        # CPU per relayed message (direct and configurable-http-proxy are not measured).
        [[ $n == direct || $n == chp ]] || keep "$round" "$n" "wscpu$i" \
          "$(awk -v a="$cpu_after" -v b="$cpu_before" -v m="$msgs" -v s="$secs" 'BEGIN { if (m > 0) printf "%.2f", (a - b) / (m * s) / 1000; else print "-" }')"
        settle "$n"
      done
      i=$((i + 1))
    done
  fi
done
# The median of the rounds per figure, and the portal/nginx ratio of each round.
for key in "${!rounds[@]}"; do
  IFS=. read -r _ n k <<<"$key"
  [[ -n ${result[$n.$k]:-} ]] && continue
  vals=""
  for round in $(seq 1 "$rounds"); do vals+="${rounds[$round.$n.$k]:-} "; done
  result[$n.$k]=$(median <<<"$vals")
done
round_ratios() { # key name
  local out="" round
  for round in $(seq 1 "$rounds"); do
    out+="$(awk -v a="${rounds[$round.${2:-portal}.$1]:-0}" -v b="${rounds[$round.nginx.$1]:-0}" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }') "
  done
  echo "${out% }"
}

# Memory: resident set added by 1,000 idle relayed WebSockets.
idle_rss() { # name pid
  local before after
  before=$(rss_tree "$2")
  "$build/bench/relay/relay_ws_load" 127.0.0.1 "${ws_port[$1]}" /_/2/ws idle 1000 6 >"$work/idle.out" &
  local loader=$!
  for _ in $(seq 1 200); do grep -q ready "$work/idle.out" 2>/dev/null && break; sleep 0.05; done
  sleep 1
  after=$(rss_tree "$2")
  wait "$loader" || true
  echo $(((after - before)))
}
if has memory; then
  result[nginx.rss]=$(idle_rss nginx "$(cat "$work/proxy.nginx.pid")")
  result[portal.rss]=$(idle_rss portal "$portal_pid")
  result[chp.rss]=$(idle_rss chp "$chp_pid")
  [[ -z ${BASELINE_SERVER:-} ]] || result[before.rss]=$(idle_rss before "$before_pid")
fi

# Latency at a fixed request rate, half of nginx's saturation rate: a proxy that keeps up at that
# rate shows its own queueing and scheduling in the tail rather than the load generator's.
# configurable-http-proxy is left out: it saturates far below that rate.
lat_names=(direct nginx portal)
[[ -z ${BASELINE_SERVER:-} ]] || lat_names+=(before)
declare -A lat
if has latency; then
  rate=${LATENCY_RATE:-}
  if [[ -z $rate ]]; then
    [[ -n ${result[nginx.small50]:-} ]] || read -r result[nginx.small50] _ _ < <(run_wrk nginx 50 /_/1/small)
    rate=$(awk -v r="${result[nginx.small50]}" 'BEGIN {printf "%d", r / 2}')
  fi
  for round in $(seq 1 "$lat_rounds"); do
    order=("${lat_names[@]}")
    if (( round % 2 == 0 )); then order=(); for ((k = ${#lat_names[@]} - 1; k >= 0; k--)); do order+=("${lat_names[$k]}"); done; fi
    for n in "${order[@]}"; do
      sleep 0.5
      line=$("${latency_rt[@]}" "${load_pin[@]}" "$build/bench/relay/relay_latency_load" 127.0.0.1 "${port[$n]}" /_/1/small \
        "$rate" "$lat_secs" 50 1) || echo "WARNING: $n lost requests at $rate req/s: $line" >&2
      [[ -n ${LATENCY_VERBOSE:-} ]] && echo "round $round $n: $line" >&2
      for k in p50 p99 p999; do
        lat[$n.$k]+="$(sed -E "s/.* ${k}_ms=([0-9.]+).*/\1/" <<<"$line") "
      done
      lat[$n.p99s]+="$(sed -E 's/.* p99_ms=([0-9.]+).*/\1/' <<<"$line")/"
    done
  done
  for n in "${lat_names[@]}"; do
    for k in p50 p99 p999; do result[$n.lat$k]=$(median <<<"${lat[$n.$k]}"); done
  done
fi

# Idle WebSockets under load (not in the default list): 1,000 idle relayed WebSockets held open
# while small-body requests pass at a fixed rate (LATENCY_RATE, or half of nginx's saturation rate
# as above) through the same proxy; reports the proxy's resident set with them open and the p99 of
# the relayed requests beside it.
idle_load() { # name pid
  local name=$1 pid=$2 line
  "$build/bench/relay/relay_ws_load" 127.0.0.1 "${ws_port[$name]}" /_/2/ws idle 1000 $((lat_secs + 4)) >"$work/idle.$name.out" &
  local loader=$!
  for _ in $(seq 1 200); do grep -q ready "$work/idle.$name.out" 2>/dev/null && break; sleep 0.05; done
  sleep 1
  line=$("${latency_rt[@]}" "${load_pin[@]}" "$build/bench/relay/relay_latency_load" 127.0.0.1 "${port[$name]}" /_/1/small \
    "$rate" "$lat_secs" 50 1) || echo "WARNING: $name lost requests at $rate req/s: $line" >&2
  result[$name.idlerss]=$(rss_tree "$pid")
  result[$name.idlep99]=$(sed -E 's/.* p99_ms=([0-9.]+).*/\1/' <<<"$line")
  result[$name.idlep999]=$(sed -E 's/.* p999_ms=([0-9.]+).*/\1/' <<<"$line")
  wait "$loader" || true
}
if has idleload; then
  rate=${rate:-${LATENCY_RATE:-}}
  if [[ -z $rate ]]; then
    [[ -n ${result[nginx.small50]:-} ]] || read -r result[nginx.small50] _ _ < <(run_wrk nginx 50 /_/1/small)
    rate=$(awk -v r="${result[nginx.small50]}" 'BEGIN {printf "%d", r / 2}')
  fi
  idle_load nginx "$(cat "$work/proxy.nginx.pid")"
  idle_load portal "$portal_pid"
fi

# System calls per relayed request (not in the default list): strace counts the calls of nginx's
# workers and of the portal while a fixed, low rate of small-body requests passes through each.
syscall_table() { # name pids...
  local name=$1; shift
  local args=() p
  for p in "$@"; do args+=(-p "$p"); done
  strace -c -f -qq -o "$work/strace.$name" "${args[@]}" & local tracer=$!
  sleep 1
  line=$("$build/bench/relay/relay_latency_load" 127.0.0.1 "${port[$name]}" /_/1/small "${SYSCALL_RATE:-1000}" 3 8 0) || true
  kill -INT "$tracer"; wait "$tracer" 2>/dev/null || true
  local done_requests
  done_requests=$(sed -E 's/.* completed=([0-9]+).*/\1/' <<<"$line")
  echo "$name: $done_requests requests; system calls per request:"
  awk -v n="$done_requests" '$1 ~ /^[0-9.]+$/ && NF >= 5 { calls=$4; errs=(NF == 6 ? $5 : 0); sc=$NF;
      printf "  %-16s %6.2f", sc, calls / n; if (errs > 0) printf "  (%.2f failed)", errs / n; printf "\n" }' "$work/strace.$name"
}
if has syscalls; then
  syscall_table nginx $(pgrep -P "$(cat "$work/proxy.nginx.pid")")
  syscall_table portal "$portal_pid"
fi

# CPU time per relayed request (not in the default list): what nginx's workers and the portal spent
# on the CPU (the scheduler's own per-thread account, in ns) while a fixed rate of small-body
# requests passed through, divided by the requests. Less noisy here than wall-clock figures.
cpu_ns() { local t s=0; for t in "$@"; do s=$((s + $(cut -d' ' -f1 "$t/schedstat"))); done; echo "$s"; }
cpu_table() { # name pids...
  local name=$1; shift
  local tasks=() p before after line
  for p in "$@"; do tasks+=("/proc/$p/task/"*); done
  before=$(cpu_ns "${tasks[@]}")
  line=$("${load_pin[@]}" "$build/bench/relay/relay_latency_load" 127.0.0.1 "${port[$name]}" /_/1/small "${CPU_RATE:-2000}" "${CPU_SECONDS:-5}" 8 0) || true
  after=$(cpu_ns "${tasks[@]}")
  result[$name.cpu]=$(awk -v a="$after" -v b="$before" -v l="$line" 'BEGIN { split(l, f, "completed="); split(f[2], g, " ");
    if (g[1] > 0) printf "%.1f", (a - b) / g[1] / 1000; else print "-" }')
}
if has cpu; then
  for round in $(seq 1 "${CPU_ROUNDS:-3}"); do
    for n in nginx portal; do
      if [[ $n == nginx ]]; then cpu_table nginx $(pgrep -P "$(cat "$work/proxy.nginx.pid")"); else cpu_table portal "$portal_pid"; fi
      lat[$n.cpus]+="${result[$n.cpu]} "
    done
  done
  for n in nginx portal; do result[$n.cpu]=$(median <<<"${lat[$n.cpus]}"); done
fi

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
row() { # label key unit
  printf "%-34s" "$1"
  for n in "${names[@]}"; do printf " %12s" "${result[$n.$2]:--}"; done
  printf "   portal/nginx %s  portal/chp %s" "$(ratio "${result[portal.$2]:-0}" "${result[nginx.$2]:-0}")" \
    "$(ratio "${result[portal.$2]:-0}" "${result[chp.$2]:-0}")"
  [[ -n ${BASELINE_SERVER:-} ]] && printf "  before/nginx %s" "$(ratio "${result[before.$2]:-0}" "${result[nginx.$2]:-0}")"
  [[ -n ${rounds[1.portal.$2]:-} && $rounds -gt 1 ]] && printf "  (portal/nginx by round: %s)" "$(round_ratios "$2")"
  printf "\n"
}
echo
echo "relay benchmark: ${secs}s per run, $(nproc) cores shared by load generator, proxy and targets"
echo "load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-34s" ""; for n in "${names[@]}"; do printf " %12s" "$n"; done; printf "\n"
echo "throughput and WebSocket figures: medians of $rounds rounds"
if has throughput; then
  row "small body req/s, 50 connections" small50
  row "small body req/s, 8 connections" small8
  row "256 KiB body MB/s, 50 connections" big
  row "p99 latency ms, 50 connections" p99
  for n in "${names[@]}"; do
    [[ $n == direct ]] || result[$n.p99add]=$(awk -v a="${result[$n.p99]}" -v b="${result[direct.p99]}" 'BEGIN{printf "%.2f", a-b}')
  done
  row "p99 ms added over direct" p99add
fi
if has websocket; then
  i=0
  for s in "${ws_scenarios[@]}"; do
    row "ws $s msg/s" "ws$i"
    row "ws $s MB/s" "wsmb$i"
    row "ws $s CPU us/msg" "wscpu$i"
    i=$((i + 1))
  done
fi
if has memory; then
  row "RSS KiB added by 1000 idle ws" rss
fi
if has cpu; then
  printf "%-34s %12s %12s %12s %12s   portal/nginx %s   (rounds: nginx %s, portal %s)\n" "CPU us per relayed request" - \
    "${result[nginx.cpu]}" "${result[portal.cpu]}" - "$(ratio "${result[portal.cpu]}" "${result[nginx.cpu]}")" \
    "${lat[nginx.cpus]% }" "${lat[portal.cpus]% }"
fi
if has idleload; then
  echo "1000 idle relayed WebSockets open, fixed rate $rate req/s for ${lat_secs}s on 50 connections:"
  row "  proxy RSS KiB" idlerss
  row "  p99 latency ms" idlep99
  row "  p99.9 latency ms" idlep999
fi
if has latency; then
  echo "fixed rate $rate req/s, ${lat_secs}s x $lat_rounds rounds, 50 connections (medians of the rounds):"
  row "  p50 latency ms" latp50
  row "  p99 latency ms" latp99
  row "  p99.9 latency ms" latp999
  for n in "${lat_names[@]}"; do printf "    p99 of each round, %-6s %s\n" "$n" "${lat[$n.p99s]%/}"; done
  for n in "${lat_names[@]}"; do
    [[ $n == direct ]] || result[$n.latadd]=$(awk -v a="${result[$n.latp99]}" -v b="${result[direct.latp99]}" 'BEGIN{printf "%.3f", a-b}')
  done
  row "  p99 ms added over direct" latadd
fi
