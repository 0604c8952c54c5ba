#!/usr/bin/env bash
# Fails, naming the files, when a C or C++ file of the repository differs from what
# clang-format makes of it with the project's .clang-format. Run by the test command before
# the build; `git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format -i` mends the tree.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

if ! command -v clang-format >/dev/null; then
  echo "format check: clang-format is missing (scripts/setup.sh installs it)" >&2
  exit 1
fi
mapfile -t files < <(git ls-files '*.cpp' '*.cc' '*.h' '*.hpp' '*.c')
if ! clang-format --dry-run -Werror "${files[@]}" 2>/dev/null; then
  echo "format check: these files differ from .clang-format:" >&2
  for f in "${files[@]}"; do
    clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || echo "  $f" >&2
  done
  exit 1
fi
echo "format check: ${#files[@]} files as .clang-format writes them"
