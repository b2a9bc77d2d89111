#!/usr/bin/env bash
# Checks that every C++ file of the repository is laid out as .clang-format says; lists the ones that are not.
#   scripts/check-format.sh        check (CI runs this)
#   scripts/check-format.sh --fix  rewrite them in place
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "check-format: clang-format is missing (scripts/packages.txt)" >&2; exit 1; }
mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp' '*.c' '*.h' | grep -v -E '^ui/node_modules/')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
mapfile -t bad < <(printf '%s\0' "${files[@]}" | xargs -0 -P"$(nproc)" -n 16 sh -c \
  'for f; do clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || echo "$f"; done' check-format | sort)
if [ ${#bad[@]} -gt 0 ]; then
  echo "check-format: ${#bad[@]} file(s) differ from .clang-format (bash scripts/check-format.sh --fix):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files laid out as .clang-format says"
