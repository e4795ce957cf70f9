#!/usr/bin/env bash
# A long fuzzing campaign: runs the named libFuzzer targets of DIR for SECONDS
# each (FUZZ_JOBS at once, at niceness FUZZ_NICE, default 0), then
# merges what raised coverage into fuzz/corpus/<target> and keeps every
# crashing input there as a regression case (named regression-*), so that
# `make fuzz-run` replays it from then on. Prints one summary line a target.
#   scripts/fuzz-campaign.sh build-fuzz/fuzz 1200 pubsub_rpc_fuzz kad_message_fuzz
set -euo pipefail
dir=$1
seconds=$2
shift 2
jobs=${FUZZ_JOBS:-$(nproc)}
root=$(cd "$(dirname "$0")/.." && pwd)
out=${FUZZ_CAMPAIGN_LOGS:-$(mktemp -d)}
mkdir -p "$out"

campaign() {
  local name=$1 bin="$dir/$1" corpus="$root/fuzz/corpus/$1" work status=0
  work=$(mktemp -d)
  mkdir -p "$corpus"
  local before
  before=$(find "$corpus" -type f | wc -l)
  # -fork keeps the campaign going past a crash, so one run finds several.
  nice -n "${FUZZ_NICE:-0}" "$bin" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -timeout=10 \
    -artifact_prefix="$work/" "$work" "$corpus" >"$out/$name.log" 2>&1 || status=$?
  local crashes=0
  for artifact in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
    [ -e "$artifact" ] || continue
    cp "$artifact" "$corpus/regression-$(basename "$artifact")"
    crashes=$((crashes + 1))
  done
  rm -f "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*
  # Keep only inputs that add coverage to what the repository already has.
  nice -n "${FUZZ_NICE:-0}" "$bin" -merge=1 -max_len=65536 "$corpus" "$work" >>"$out/$name.log" 2>&1 || true
  rm -rf "$work"
  # Fork mode reports "#<executions>: cov: <edges> ..." as it goes; the last one counts.
  local last execs cov
  last=$(grep -E '^#[0-9]+: cov:' "$out/$name.log" | tail -1 || true)
  execs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$last")
  cov=$(sed -E 's/.* cov: ([0-9]+).*/\1/' <<<"$last")
  echo "$name: ${seconds}s, exit $status, corpus $before -> $(find "$corpus" -type f | wc -l)," \
    "coverage ${cov:-?}, executions ${execs}, crashes kept $crashes"
}
export -f campaign
export dir seconds root out

printf '%s\n' "$@" | xargs -P "$jobs" -I{} bash -c 'campaign "$1"' _ {}
echo "logs: $out"
