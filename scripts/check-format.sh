#!/usr/bin/env bash
# Fails, naming each file, when a tracked C++ source or header is not as
# clang-format 14 writes it with the tree's .clang-format. It changes no file;
# `clang-format-14 -i FILE...` formats the named ones.
#
#   scripts/check-format.sh           (CLANG_FORMAT, default clang-format-14)
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=${CLANG_FORMAT:-clang-format-14}
command -v "$clang_format" >/dev/null ||
  { echo "check-format: $clang_format not found (scripts/install-deps.sh installs it)" >&2; exit 1; }

# The files git tracks (as a clean clone has them), or every C++ file of the
# tree where there is no repository.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -d '' files < <(git ls-files -z -- '*.cc' '*.h' '*.cpp' '*.hpp')
else
  mapfile -d '' files < <(find . -path ./build -prune -o -type f \
    \( -name '*.cc' -o -name '*.h' -o -name '*.cpp' -o -name '*.hpp' \) -print0 | sort -z)
fi
((${#files[@]} > 0)) || { echo "check-format: no C++ files found" >&2; exit 1; }

# Each file by itself, on every core; the ones that differ are named, one a
# line. A file that is tracked but deleted in the work tree is not checked.
mapfile -t unformatted < <(printf '%s\0' "${files[@]}" |
  xargs -0 -n 16 -P "$(nproc)" sh -c '
    for file; do
      [ -f "$file" ] || continue
      "$0" --dry-run -Werror "$file" >/dev/null 2>&1 || echo "$file"
    done' "$clang_format" | sort)

if ((${#unformatted[@]} > 0)); then
  echo "check-format: ${#unformatted[@]} of ${#files[@]} files are not clang-format clean:" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  echo "format them with: $clang_format -i FILE..." >&2
  exit 1
fi
echo "check-format: ${#files[@]} files clean"
