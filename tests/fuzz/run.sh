#!/usr/bin/env bash
# run.sh BUILD_DIR SECONDS [TARGET...]: fuzzes each target (all when none is named) for SECONDS,
# one after the other, starting from its seed corpus in tests/fuzz/corpus/TARGET. New inputs go to
# a scratch corpus, never into the repository; a crashing input is saved as
# $FUZZ_OUT/TARGET/crash-* and the script ends with status 1 after the last target. One line per
# target reports its runs and crashes.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1 seconds=$2
shift 2
targets=("$@")
if ((${#targets[@]} == 0)); then targets=(state_file form cookie router http_head engine_answer); fi
out=${FUZZ_OUT:-$build/fuzz-out}
status=0
for t in "${targets[@]}"; do
  bin=$build/fuzz/fuzz_$t
  [[ -x $bin ]] || { echo "$t: $bin is missing (run tests/fuzz/build.sh first)" >&2; status=1; continue; }
  dir=$out/$t
  rm -rf "$dir/corpus"
  mkdir -p "$dir/corpus"
  touch "$dir/started"
  # -fork keeps fuzzing after a crash, so the count covers the whole run; the leak checker
  # stays on.
  (cd "$dir" && "$bin" -max_total_time="$seconds" -fork=1 -ignore_crashes=1 -ignore_ooms=0 \
      -ignore_timeouts=0 -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
      -artifact_prefix="$dir/" "$dir/corpus" "$here/corpus/$t" >"$dir/log" 2>&1)
  rc=$?
  crashes=$(find "$dir" -maxdepth 1 \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) -newer "$dir/started" | wc -l)
  runs=$(grep -Eo '#[0-9]+' "$dir/log" | tail -1 | tr -d '#')
  echo "$t: ${seconds}s, ${runs:-0} runs, $crashes crashes (log $dir/log)"
  if ((rc != 0 || crashes > 0)); then status=1; tail -30 "$dir/log" >&2; fi
done
exit $status
