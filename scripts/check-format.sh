#!/usr/bin/env bash
# Lists the C++ files whose layout differs from .clang-format and exits 1
# when there are any; changes nothing.
#
#   bash scripts/check-format.sh            every tracked .cpp and .h file
#   bash scripts/check-format.sh FILE...    only these
#   bash scripts/check-format.sh --diff     also shows what the format would change
#
# To format a file you are working on: clang-format -i FILE
set -euo pipefail
cd "$(dirname "$0")/.."

CLANG_FORMAT=${CLANG_FORMAT:-clang-format}
command -v "$CLANG_FORMAT" >/dev/null || { echo "$CLANG_FORMAT is missing (Debian: apt-get install clang-format)" >&2; exit 2; }

show_diff=0
files=()
for a in "$@"; do
  case "$a" in
    --diff) show_diff=1 ;;
    -h|--help) sed -n '2,9s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) files+=("$a") ;;
  esac
done
# The tracked files; a copy without git (or its history) has the same folders.
if [ ${#files[@]} -eq 0 ]; then
  if command -v git >/dev/null && git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files '*.cpp' '*.h')
  else
    mapfile -t files < <(find src tools tests bench fuzz -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
  fi
fi

differ=0
for f in "${files[@]}"; do
  if ! "$CLANG_FORMAT" --style=file "$f" | cmp -s - "$f"; then
    differ=$((differ + 1))
    echo "$f"
    [ "$show_diff" = 1 ] && "$CLANG_FORMAT" --style=file "$f" | diff -u --label "$f" --label "$f (formatted)" "$f" - || true
  fi
done
echo "$differ of ${#files[@]} files differ from .clang-format" >&2
[ "$differ" -eq 0 ]
