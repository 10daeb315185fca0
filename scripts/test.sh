#!/usr/bin/env bash
# Installs what is missing, builds quorvane three times (plain, Release, and with
# ASan+UBSan; warnings are errors in all three) and runs every test: all suites on
# the plain build, the unit suites again under the sanitizers; then the Debian
# package is built, checked, installed, scraped and purged. The Release build is
# only compiled, so that the optimiser's warnings stay fixed. Benchmarks and
# fuzz targets are separate builds (see docs/development.md).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh test

jobs=$(nproc)
cmake -S . -B build -DQUORVANE_WERROR=ON >/dev/null
cmake --build build -j"$jobs"
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DQUORVANE_WERROR=ON >/dev/null
cmake --build build-release -j"$jobs"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_WERROR=ON -DQUORVANE_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

echo "== unit tests under ASan+UBSan =="
(cd build-asan && ctest -L unit --output-on-failure -j"$jobs" --timeout 300)
echo "== all tests =="
(cd build && ctest --output-on-failure -j"$jobs" --timeout 600)
echo "== package =="
bash tests/package/test_package.sh
