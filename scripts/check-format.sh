#!/usr/bin/env bash
# Checks that every C and C++ source of the product, the tests and the fuzz targets is formatted
# as the committed .clang-format says, with Debian 12's clang-format (14). Lists each file that
# differs and fails; `clang-format-14 -i FILE` formats one. Only files git tracks are checked.
set -euo pipefail
cd "$(dirname "$0")/.."
tool=clang-format-14
if ! command -v "$tool" >/dev/null; then
  echo "check-format: $tool is not installed (scripts/install-deps.sh)" >&2
  exit 1
fi
mapfile -t files < <(git ls-files -- app engine platform support crash tests fuzz |
  grep -E '\.(c|cc|cpp|cxx|h|hh|hpp|inc)$')
differ=()
for f in "${files[@]}"; do
  "$tool" --dry-run --Werror "$f" >/dev/null 2>&1 || differ+=("$f")
done
if [ ${#differ[@]} -gt 0 ]; then
  echo "check-format: ${#differ[@]} of ${#files[@]} files differ from .clang-format ($tool):"
  printf '  %s\n' "${differ[@]}"
  exit 1
fi
echo "check-format: all ${#files[@]} files match .clang-format ($tool)"
