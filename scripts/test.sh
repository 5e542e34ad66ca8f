#!/usr/bin/env bash
# Installs what is missing, checks the written format, builds, and runs every
# test: once in the normal build, then the Debian package installed and
# started, once built with AddressSanitizer and UndefinedBehaviorSanitizer,
# the threaded ones built with ThreadSanitizer, and the fuzz targets for a
# few seconds each in a clang build.
#
#   bash scripts/test.sh                 everything, in that order
#   bash scripts/test.sh --stage STAGE   one stage (the option may repeat):
#     format  every C++ file as .clang-format writes it (scripts/check-format.sh)
#     build   the normal build (build/) and the dev preset's (build-dev/)
#     unit    the normal build, then the tests that need no server and no office
#     tests   the build stage, then all the normal build's tests
#     asan    the sanitizer build (build-asan/), then all its tests
#     tsan    the ThreadSanitizer build (build-tsan/), then the work, engine,
#             result-set, grid, window-connect, result-tab, text export,
#             automation and spreadsheet export tests
#     fuzz    the fuzz targets (build-fuzz/, clang), then a short run of each
#     package the Debian package: built, validated (desktop-file-validate,
#             appstreamcli, lintian, the metainfo's releases against the
#             changelog), installed into this machine with apt,
#             started from its menu entry under Xvfb, then purged; where the
#             machine already has a velmora package, it stays as it is and
#             the install, start and purge are skipped
#
# Without --stage: format, tests, package, asan, tsan, fuzz. The format stage
# alone installs nothing unless clang-format is missing.
# VELMORA_JOBS sets the parallel jobs of the builds and the tests.
# The build folders, options and test settings are those of CMakePresets.json.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,29s/^# \{0,1\}//p' "$0" >&2; exit 2; }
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
  case "$s" in format|build|unit|tests|asan|tsan|fuzz|package) ;; *) echo "unknown stage $s" >&2; usage ;; esac
done
[ ${#stages[@]} -gt 0 ] || stages=(format tests package asan tsan fuzz)

needs_packages=0
for s in "${stages[@]}"; do [ "$s" = format ] || needs_packages=1; done
if [ "$needs_packages" = 1 ] || ! command -v clang-format >/dev/null; then
  bash scripts/install-deps.sh
fi
SUDO=()
if [ "$(id -u)" -ne 0 ]; then SUDO=(sudo); fi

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

# The normal build, then the dev preset's (HACKING's quick loop: shared
# layers, where a program that does not link what it uses fails to link).
builds() {
  stage default "build"
  stage dev "build the dev preset"
}

# Every test carries one of the labels, so that a pick by label misses none.
labels_check() {
  local unlabelled
  unlabelled=$(ctest --preset default -N -LE '^(unit|server|office|e2e|faults|fuzz|layers)$' | grep -E '^ +Test +#' || true)
  [ -z "$unlabelled" ] || { echo "tests without a label:" >&2; echo "$unlabelled" >&2; exit 1; }
}

# The package's files that are not folders, as its contents list them.
package_files() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }'; }

# The releases the metainfo names and those of the changelog, as
# "VERSION YYYY-MM-DD" lines, newest first.
changelog_releases() {
  dpkg-parsechangelog -l src/app/desktop/changelog --all --format rfc822 |
    awk -F': ' '$1 == "Version" { v = $2 } $1 == "Date" { print v, $2 }' |
    while read -r version date; do echo "$version $(date -u -d "$date" +%F)"; done
}
metainfo_releases() { sed -n -E 's|.*<release version="([^"]*)" date="([^"]*)".*|\1 \2|p' "$1"; }

# The velmora package this machine has ("ii 1.0.0.0", "rc 0.9", ...), if any:
# one in any state but not-installed, down to its configuration files left.
installed_package() {
  local state
  state=$(dpkg-query -W -f='${db:Status-Abbrev} ${Version}' velmora 2>/dev/null) || return 1
  [ "${state:1:1}" != n ] || return 1
  echo "$state"
}

purge_package() {
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get purge -y velmora >/dev/null
}

package() {
  step "package"
  cmake --preset default >/dev/null
  cmake --build --preset package -j"$BUILD_JOBS"
  rm -f build/velmora_*.deb
  cpack --preset default >/dev/null
  local deb tree
  deb=$(echo build/velmora_*.deb)
  tree=$(mktemp -d)
  dpkg-deb -x "$deb" "$tree"
  desktop-file-validate "$tree"/usr/share/applications/*.desktop
  appstreamcli validate --no-net "$tree"/usr/share/metainfo/*.metainfo.xml
  diff <(changelog_releases) <(metainfo_releases "$tree"/usr/share/metainfo/org.velmora.Velmora.metainfo.xml) ||
    { echo "the metainfo's releases are not the changelog's" >&2; exit 1; }
  # cmake --install lays out the same files under any prefix.
  cmake --install build --prefix "$tree/elsewhere" >/dev/null
  diff <(package_files "$deb" | sed 's|^/usr/||' | sort) <(cd "$tree/elsewhere" && find . ! -type d | sed 's|^\./||' | sort) ||
    { echo "cmake --install and the package lay out different files" >&2; exit 1; }
  rm -rf "$tree"
  lintian --fail-on error,warning --info "$deb"
  # A test run never removes or replaces what the machine has.
  local had
  if had=$(installed_package); then
    step "install the package: skipped, this machine has velmora ($had), which a test run neither replaces nor purges"
    return
  fi
  step "install the package"
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-remove "./$deb"
  trap purge_package EXIT
  python3 tests/e2e/run_e2e.py installed --velmora /usr/bin/velmora \
    --server build/tools/tds_test_server/tds_test_server --out build/package \
    --desktop-entry /usr/share/applications/org.velmora.Velmora.desktop
  step "remove the package"
  purge_package
  trap - EXIT
  if dpkg-query -W velmora >/dev/null 2>&1; then echo "velmora is still known to dpkg" >&2; exit 1; fi
  local left
  left=$(package_files "$deb" | while read -r f; do [ ! -e "$f" ] && [ ! -L "$f" ] || echo "$f"; done)
  [ ! -e /usr/share/doc/velmora ] || left+=" /usr/share/doc/velmora"
  [ -z "$left" ] || { echo "left after the purge: $left" >&2; exit 1; }
}

for s in "${stages[@]}"; do
  case "$s" in
    format) step "format"; bash scripts/check-format.sh ;;
    build) builds ;;
    unit) stage default "build" unit "unit tests" ;;
    tests) builds; labels_check; step "tests"; ctest --preset default -j"$JOBS" ;;
    # Leaks that are not ours are listed, narrowly, in tests/lsan.supp.
    asan) stage asan "build with sanitizers" asan "tests with sanitizers" ;;
    # Reports from libraries built without it are listed, each with its
    # reason, in tests/tsan.supp.
    tsan) stage tsan "build with ThreadSanitizer" tsan "tests with ThreadSanitizer" ;;
    fuzz) stage fuzz "build the fuzz targets" fuzz "fuzzing" ;;
    package) package ;;
  esac
done
step "done"
