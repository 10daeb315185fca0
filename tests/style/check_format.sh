#!/usr/bin/env bash
# Fails when a C++ file under src/, tests/, bench/ or fuzz/ differs from what
# clang-format makes of it with the project's .clang-format.
#
#   bash tests/style/check_format.sh [SOURCE_DIR]
set -euo pipefail
cd "${1:-$(dirname "$0")/../..}"
command -v clang-format >/dev/null || {
  echo "clang-format is not installed (bash scripts/install-deps.sh test)" >&2
  exit 1
}
# The files git tracks, or every file where there is no checkout (a tarball).
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' \
    'bench/*.cpp' 'bench/*.h' 'fuzz/*.cpp' 'fuzz/*.h')
else
  mapfile -t files < <(find src tests bench fuzz -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
fi
[ ${#files[@]} -gt 0 ] || { echo "no C++ files found in $PWD" >&2; exit 1; }
# One run over every file: its errors name each file that differs.
status=0
report=$(clang-format --dry-run --Werror "${files[@]}" 2>&1 >/dev/null) || status=$?
[ "$status" -eq 0 ] && { echo "${#files[@]} files formatted"; exit 0; }
mapfile -t unformatted < <(printf '%s\n' "$report" |
  sed -n 's/^\([^: ]*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' | sort -u)
if [ ${#unformatted[@]} -eq 0 ]; then
  # Failed for another reason: say what clang-format said.
  printf '%s\n' "$report" | tail -20 >&2
  exit 1
fi
printf 'not formatted: %s\n' "${unformatted[@]}" >&2
echo "mend with: clang-format -i ${unformatted[*]}" >&2
exit 1
