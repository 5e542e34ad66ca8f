#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in the normal
# build, once built with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

JOBS=$(( $(nproc) > 8 ? 8 : $(nproc) ))

echo "== build"
VELMORA_BUILD_DIR=build bash scripts/build.sh
(cd build && ctest --output-on-failure -j"$JOBS")

echo "== build with sanitizers"
VELMORA_BUILD_DIR=build-asan bash scripts/build.sh -DVELMORA_SANITIZE=ON
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j"$JOBS")
