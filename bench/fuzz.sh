#!/usr/bin/env bash
# bench/fuzz.sh [SECONDS] [TARGET...]: builds the fuzz targets (clang, in
# build-fuzz/) and runs each one for SECONDS (default 60) over its seeds in
# fuzz/corpus/; prints the executions per target. New inputs and crash files
# go to build-fuzz/fuzz/work/<target>/; copy a crash into fuzz/corpus/<target>/
# once it is fixed, so that every later run checks it again.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET=${1:-60}
shift || true
BUILD_DIR=build-fuzz

CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORA_FUZZ=ON -DVELMORA_WITH_UNO=OFF >/dev/null
cmake --build "$BUILD_DIR" -j"$(( $(nproc) > 8 ? 8 : $(nproc) ))" --target velmora_fuzzers >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS=print_suppressions=0:suppressions="$PWD/tests/lsan.supp"
export UBSAN_OPTIONS=print_stacktrace=1
status=0
printf '%-20s %12s %10s %8s  %s\n' target executions exec/s corpus result
for t in "${targets[@]}"; do
  work="$BUILD_DIR/fuzz/work/$t"
  log="$work/last-run.log"
  mkdir -p "$work"
  if fuzz/run_fuzzer.sh "$BUILD_DIR/fuzz/$t" "$SECONDS_PER_TARGET" "fuzz/corpus/$t" "$work" >"$log" 2>&1; then
    result=ok
  else
    result="FAILED (see $log)"
    status=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  corpus=$(find "$work/corpus" -type f | wc -l)
  printf '%-20s %12s %10s %8s  %s\n' "$t" "${runs:-?}" "${rate:-?}" "$corpus" "$result"
done
exit $status
