#!/usr/bin/env bash
# Runs each libFuzzer binary in DIR for SECONDS, starting from
# fuzz/corpus/<name>, as many at once as there are cores. Fails (with the
# fuzzer's report) if any target finds a crash.
set -euo pipefail
dir=$1
seconds=$2
jobs=${FUZZ_JOBS:-$(nproc)}
root=$(cd "$(dirname "$0")/.." && pwd)
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

run_one() {
  local bin=$1 name work status=0
  name=$(basename "$bin")
  work=$(mktemp -d)
  local seeds=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds+=("$root/fuzz/corpus/$name")
  "$bin" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -print_final_stats=1 \
    "$work" "${seeds[@]}" >"$logs/$name.log" 2>&1 || status=$?
  rm -rf "$work"
  if ((status != 0)); then
    echo "== $name FAILED"
    tail -50 "$logs/$name.log"
    return 1
  fi
  echo "== $name (${seconds}s): $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$logs/$name.log" || true)"
}
export -f run_one
export seconds root logs

shopt -s nullglob
bins=("$dir"/*_fuzz)
((${#bins[@]})) || { echo "no fuzz targets in $dir" >&2; exit 1; }
printf '%s\n' "${bins[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$1"' _ {}
echo "fuzzers run: ${#bins[@]}"
