#!/usr/bin/env bash
# run.sh BUILD_DIR SECONDS [TARGET...]: fuzzes each target (all when none is named) for SECONDS,
# one after the other, starting from its seed corpus in tests/fuzz/corpus/TARGET. New inputs go to
# a scratch corpus, never into the repository; a crashing input is saved as
# $FUZZ_OUT/TARGET/crash-* and the script ends with status 1 after the last target. One line per
# target reports its runs and crashes (inputs that crashed, leaked, hung for FUZZ_TIMEOUT seconds,
# default 25, or ran out of memory).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd) seconds=$2
shift 2
targets=("$@")
if ((${#targets[@]} == 0)); then targets=(state_file form cookie router http_head engine_answer squeue saml_token); fi
out=${FUZZ_OUT:-$build/fuzz-out}
mkdir -p "$out" && out=$(cd "$out" && pwd)
# Inputs saved by this run that crashed, leaked, hung or ran out of memory.
findings() { find "$1" -maxdepth 1 \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) -newer "$1/started" | wc -l; }
status=0
for t in "${targets[@]}"; do
  bin=$build/fuzz/fuzz_$t
  [[ -x $bin ]] || { echo "$t: $bin is missing (run tests/fuzz/build.sh first)" >&2; status=1; continue; }
  dir=$out/$t
  rm -rf "$dir/corpus"
  mkdir -p "$dir/corpus"
  touch "$dir/started"
  # libFuzzer stops at the first crash; it is started again on the grown corpus until the time is
  # up, so the count covers the whole run. The leak checker stays on.
  : >"$dir/log"
  deadline=$((SECONDS + seconds))
  found=$(findings "$dir")
  while ((SECONDS < deadline)); do
    (cd "$dir" && "$bin" -max_total_time=$((deadline - SECONDS)) -timeout="${FUZZ_TIMEOUT:-25}" -rss_limit_mb=2048 \
        -max_len=65536 -print_final_stats=1 -artifact_prefix="$dir/" "$dir/corpus" "$here/corpus/$t" \
        >>"$dir/log" 2>&1)
    rc=$?
    ((rc == 0)) && break
    # A failure that left no input behind is no finding: the fuzzer itself could not run.
    now=$(findings "$dir")
    ((now > found)) || break
    found=$now
  done
  crashes=$(findings "$dir")
  runs=$(awk '/^stat::number_of_executed_units:/ {n += $2} END {if (NR) print n}' "$dir/log")
  echo "$t: ${seconds}s, ${runs:-0} runs, $crashes crashes (log $dir/log)"
  if [[ -z $runs ]]; then echo "$t: the fuzzer did not run" >&2; status=1; fi
  if ((crashes > 0)); then status=1; grep -E -A12 '^==[0-9]+==ERROR|property violated|runtime error' "$dir/log" | head -60 >&2; fi
done
exit $status
