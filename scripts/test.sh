#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in the normal
# build, once built with AddressSanitizer and UndefinedBehaviorSanitizer, and
# the fuzz targets for a few seconds each in a clang build.
#
#   bash scripts/test.sh                 everything, in that order
#   bash scripts/test.sh --stage STAGE   one stage (the option may repeat):
#     build   the normal build (build/)
#     unit    the normal build, then the tests that need no server and no office
#     tests   the normal build, then all its tests
#     asan    the sanitizer build (build-asan/), then all its tests
#     fuzz    the fuzz targets (build-fuzz/, clang), then a short run of each
#
# VELMORA_JOBS sets the parallel jobs of the builds and the tests.
# The build folders, options and test settings are those of CMakePresets.json.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,16s/^# \{0,1\}//p' "$0" >&2; exit 2; }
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
  case "$s" in build|unit|tests|asan|fuzz) ;; *) echo "unknown stage $s" >&2; usage ;; esac
done
[ ${#stages[@]} -gt 0 ] || stages=(tests asan fuzz)

bash scripts/install-deps.sh

BUILD_JOBS=${VELMORA_JOBS:-$(nproc)}
JOBS=${VELMORA_JOBS:-$(( $(nproc) > 8 ? 8 : $(nproc) ))}
started=$SECONDS
step() { echo "== $1 ($(( SECONDS - started )) s so far)"; }

# preset [cmake --build options...]
build() {
  local preset=$1
  shift
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$BUILD_JOBS" "$@"
}

for s in "${stages[@]}"; do
  case "$s" in
    build)
      step "build"
      build default ;;
    unit)
      step "build"
      build default
      step "unit tests"
      ctest --preset unit -j"$JOBS" ;;
    tests)
      step "build"
      build default
      step "tests"
      ctest --preset default -j"$JOBS" ;;
    asan)
      step "build with sanitizers"
      build asan
      step "tests with sanitizers"
      # Leaks that are not ours are listed, narrowly, in tests/lsan.supp.
      ctest --preset asan -j"$JOBS" ;;
    fuzz)
      step "build the fuzz targets"
      build fuzz
      step "fuzzing"
      ctest --preset fuzz -j"$JOBS" ;;
  esac
done
step "done"
