#!/usr/bin/env bash
# run_fuzzer.sh FUZZER SECONDS SEEDS WORK: runs one libFuzzer target for SECONDS
# over the committed seeds (every seed first, so old crashes stay fixed), with
# new inputs and crash files going to WORK, never into the seeds.
set -euo pipefail
fuzzer=$1 seconds=$2 seeds=$3 work=$4
mkdir -p "$work/corpus" "$work/artifacts"
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$work/corpus" "$seeds"
