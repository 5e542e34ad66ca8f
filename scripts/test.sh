#!/usr/bin/env bash
# Installs what is missing, checks the written format, builds, and runs every
# test: once in the normal build, once built with AddressSanitizer and UndefinedBehaviorSanitizer,
# the threaded ones built with ThreadSanitizer, and the fuzz targets for a
# few seconds each in a clang build.
#
#   bash scripts/test.sh                 everything, in that order
#   bash scripts/test.sh --stage STAGE   one stage (the option may repeat):
#     format  every C++ file as .clang-format writes it (scripts/check-format.sh)
#     build   the normal build (build/)
#     unit    the normal build, then the tests that need no server and no office
#     tests   the normal build, then all its tests
#     asan    the sanitizer build (build-asan/), then all its tests
#     tsan    the ThreadSanitizer build (build-tsan/), then the engine, grid,
#             work and automation tests
#     fuzz    the fuzz targets (build-fuzz/, clang), then a short run of each
#
# VELMORA_JOBS sets the parallel jobs of the builds and the tests.
# The build folders, options and test settings are those of CMakePresets.json.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,19s/^# \{0,1\}//p' "$0" >&2; exit 2; }
stages=()
while [ $# -gt 0 ]; do
  case "$1" in
    --stage) [ $# -ge 2 ] || usage; stages+=("$2"); shift 2 ;;
    --stage=*) stages+=("${1#--stage=}"); shift ;;
    -h|--help) usage ;;
    *) echo "unknown option $1" >&2; usage ;;
  esac
done
for s in "${stages[@]}"; do
  case "$s" in format|build|unit|tests|asan|tsan|fuzz) ;; *) echo "unknown stage $s" >&2; usage ;; esac
done
[ ${#stages[@]} -gt 0 ] || stages=(format tests asan tsan fuzz)

bash scripts/install-deps.sh

BUILD_JOBS=${VELMORA_JOBS:-$(nproc)}
JOBS=${VELMORA_JOBS:-$(( $(nproc) > 8 ? 8 : $(nproc) ))}
started=$SECONDS
step() { echo "== $1 ($(( SECONDS - started )) s so far)"; }

# Builds a preset (configuring it first), then runs a test preset of it.
# stage BUILD_PRESET BUILD_TITLE [TEST_PRESET TEST_TITLE]
stage() {
  step "$2"
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j"$BUILD_JOBS"
  [ $# -lt 4 ] && return
  step "$4"
  ctest --preset "$3" -j"$JOBS"
}

for s in "${stages[@]}"; do
  case "$s" in
    format) step "format"; bash scripts/check-format.sh ;;
    build) stage default "build" ;;
    unit) stage default "build" unit "unit tests" ;;
    tests) stage default "build" default "tests" ;;
    # Leaks that are not ours are listed, narrowly, in tests/lsan.supp.
    asan) stage asan "build with sanitizers" asan "tests with sanitizers" ;;
    # Reports from libraries built without it are listed, each with its
    # reason, in tests/tsan.supp.
    tsan) stage tsan "build with ThreadSanitizer" tsan "tests with ThreadSanitizer" ;;
    fuzz) stage fuzz "build the fuzz targets" fuzz "fuzzing" ;;
  esac
done
step "done"
