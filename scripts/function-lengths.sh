#!/usr/bin/env bash
# Function lengths (lines from the signature to the closing brace, or to the
# last line of a Python function) of the C++ and Python files under each
# folder given (default: src tools tests bench, which hold the window
# drivers too), from universal-ctags: how many functions, how many are over
# 60 lines, the longest and the mean; with --list, every function over 60
# lines.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v ctags >/dev/null || { echo "ctags is missing (Debian: apt-get install universal-ctags)" >&2; exit 2; }

list=0
dirs=()
for a in "$@"; do
  case "$a" in
    --list) list=1 ;;
    *) dirs+=("$a") ;;
  esac
done
[ ${#dirs[@]} -gt 0 ] || dirs=(src tools tests bench)

for d in "${dirs[@]}"; do
  git ls-files "$d" | grep -E '\.(cpp|h|py)$' |
    xargs -r ctags --kinds-c++=f --kinds-python=fm --fields=+ne -o - |
    awk -F'\t' -v dir="$d" -v list="$list" '
      {
        start = 0; end = 0
        for (i = 4; i <= NF; i++) {
          if ($i ~ /^line:/) start = substr($i, 6)
          if ($i ~ /^end:/) end = substr($i, 5)
        }
        if (!end) next
        len = end - start + 1
        n++; total += len
        if (len > max) max = len
        if (len > 60) { long++; if (list) printf "  %4d %s:%d %s\n", len, $2, start, $1 }
      }
      END { printf "%s: %d functions, %d over 60 lines, longest %d, mean %.1f\n", dir, n, long, max, n ? total / n : 0 }'
done
