#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in the normal
# build, once built with AddressSanitizer and UndefinedBehaviorSanitizer, and
# the fuzz targets for a few seconds each in a clang build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

JOBS=$(( $(nproc) > 8 ? 8 : $(nproc) ))
SUPP="$PWD/tests"
started=$SECONDS
step() { echo "== $1 ($(( SECONDS - started )) s so far)"; }

step "build"
VELMORA_BUILD_DIR=build bash scripts/build.sh
step "tests"
(cd build && ctest --output-on-failure -j"$JOBS")

step "build with sanitizers"
VELMORA_BUILD_DIR=build-asan bash scripts/build.sh -DVELMORA_SANITIZE=ON
step "tests with sanitizers"
# Leaks that are not ours are listed, narrowly, in tests/lsan.supp.
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  LSAN_OPTIONS=print_suppressions=0:suppressions="$SUPP/lsan.supp" \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j"$JOBS")

step "build the fuzz targets"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORA_FUZZ=ON -DVELMORA_WITH_UNO=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target velmora_fuzzers
step "fuzzing"
(cd build-fuzz && ctest --output-on-failure -L fuzz -j"$JOBS")
step "done"
