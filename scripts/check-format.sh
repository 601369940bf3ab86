#!/usr/bin/env bash
# Fails when a C or C++ file of the project differs from what clang-format (with the project's
# .clang-format) would write. Prints the files that differ.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(git ls-files -co --exclude-standard -- '*.c' '*.h' '*.cpp' '*.hpp' |
  grep -v -E '^build' || true)
bad=()
for file in "${files[@]}"; do
  [ -f "$file" ] || continue
  if ! clang-format --dry-run --Werror "$file" >/dev/null 2>&1; then
    bad+=("$file")
  fi
done
if [ "${#bad[@]}" -gt 0 ]; then
  echo "These files are not formatted with clang-format (run: clang-format -i FILE):"
  printf '  %s\n' "${bad[@]}"
  exit 1
fi
echo "clang-format: ${#files[@]} files checked, all formatted"
