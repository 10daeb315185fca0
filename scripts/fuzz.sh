#!/usr/bin/env bash
# Builds every libFuzzer target (the `fuzz` preset: clang-14, address and
# undefined sanitizers) and runs each for N seconds on a copy of its seed
# corpus, then prints one line of figures per target. Exits 1 when any target
# found a crash, a leak, a timeout or ran out of memory; the inputs that did
# are kept in the work folder it names.
#
#   scripts/fuzz.sh --seconds 60 [--only lvm_decode] [--work DIR] [--jobs N]
#
# Needs `bash scripts/install-deps.sh all` (clang-14, libclang-rt-14-dev).
set -euo pipefail

seconds=60
only=""
work=""
jobs=2
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) echo "fuzz.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
case "$seconds" in ''|*[!0-9]*) echo "fuzz.sh: --seconds wants a whole number" >&2; exit 2 ;; esac

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
command -v clang++-14 >/dev/null || { echo "fuzz.sh: clang++-14 is not installed (scripts/install-deps.sh all)" >&2; exit 1; }
[ -n "$work" ] || work="$(mktemp -d "${TMPDIR:-/tmp}/quorvane-fuzz.XXXXXX")"
mkdir -p "$work"

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake --preset fuzz "${launcher[@]}" >"$work/configure.log"
targets=()
while IFS= read -r t; do targets+=("$t"); done < <(
  cmake --build build-fuzz --target help | sed -n 's/^\.\.\. \([a-z_]*_fuzz\)$/\1/p' | sort)
if [ -n "$only" ]; then
  targets=($(printf '%s\n' "${targets[@]}" | grep -x "${only}_fuzz\|$only" || true))
fi
[ ${#targets[@]} -gt 0 ] || { echo "fuzz.sh: no fuzz targets" >&2; exit 1; }
cmake --build build-fuzz -j"$jobs" --target "${targets[@]}" >"$work/build.log" ||
  { tail -30 "$work/build.log" >&2; exit 1; }

failed=0
for target in "${targets[@]}"; do
  module="${target%%_*}"
  name="${target#"${module}"_}"
  name="${name%_fuzz}"
  binary="$(find build-fuzz/fuzz -type f -name "$target" -perm -u+x | head -1)"
  corpus="$work/$target/corpus"
  findings="$work/$target/findings"
  mkdir -p "$corpus" "$findings"
  # Seeds: fuzz/<module>/corpus/<name>/, or the module's one corpus folder.
  if [ -d "fuzz/$module/corpus/$name" ]; then
    cp -r "fuzz/$module/corpus/$name/." "$corpus/"
  elif [ -d "fuzz/$module/corpus" ] && [ -z "$(find "fuzz/$module/corpus" -mindepth 1 -type d)" ]; then
    cp -r "fuzz/$module/corpus/." "$corpus/"
  fi
  dict=()
  for d in "fuzz/$module"/*.dict; do [ -f "$d" ] && dict=(-dict="$d"); done
  log="$work/$target/fuzz.log"
  set +e
  "$binary" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$findings/" \
    "${dict[@]}" "$corpus" >"$log" 2>&1
  status=$?
  set -e
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  cov="$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)"
  ft="$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)"
  found="$(find "$findings" -type f | wc -l)"
  echo "FUZZ target=$target seconds=$seconds executions=${runs:-0} coverage=${cov:-0} features=${ft:-0} corpus=$(ls "$corpus" | wc -l) findings=$found status=$status"
  if [ "$found" -gt 0 ] || [ "$status" -ne 0 ]; then
    failed=1
    echo "fuzz.sh: $target: see $log and $findings" >&2
  fi
done
echo "fuzz.sh: work folder $work"
exit $failed
