#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a fixed time, at most
# FUZZ_PARALLEL at once, each on a working copy of its corpus (the seeds in
# fuzz/corpus stay small) with RSS and per-input time limits. Crashes, leaks,
# time-outs and out-of-memory inputs land in <build>/fuzz-findings/<target>/.
# Usage: fuzz/run_fuzzers.sh <build dir> <seconds per target> [target...]
set -euo pipefail
build=$1
seconds=$2
shift 2
parallel=${FUZZ_PARALLEL:-3}
rss_mb=${FUZZ_RSS_MB:-2048}
timeout_s=${FUZZ_TIMEOUT:-10}
here=$(cd "$(dirname "$0")" && pwd)

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(sed -n 's/^velkor_fuzz_target(\([a-z0-9_]*\).*/\1/p' "$here/targets.cmake")
fi

run_one() {
  local name=$1
  local work="$build/fuzz-work/$name" findings="$build/fuzz-findings/$name"
  mkdir -p "$work" "$findings"
  [ -d "$here/corpus/$name" ] && cp -n "$here/corpus/$name"/* "$work"/ 2>/dev/null || true
  if "$build/fuzz/fuzz_$name" "$work" -max_total_time="$seconds" -rss_limit_mb="$rss_mb" -malloc_limit_mb="$rss_mb" \
      -timeout="$timeout_s" -print_final_stats=1 -artifact_prefix="$findings/" \
      >"$build/fuzz-logs/$name.log" 2>&1; then
    echo "$name: clean ($(grep -o 'stat::number_of_executed_units: [0-9]*' "$build/fuzz-logs/$name.log" | cut -d' ' -f2) runs," \
         "$(grep -o 'cov: [0-9]*' "$build/fuzz-logs/$name.log" | tail -1))"
  else
    echo "$name: FAILED, see $build/fuzz-logs/$name.log and $findings/"
    return 1
  fi
}

mkdir -p "$build/fuzz-logs"
status=0
pids=()
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || status=1; done
  run_one "$name" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit $status
