#!/usr/bin/env bash
# Installs what is missing, builds quorvane twice and runs every test:
# - one optimised tree (Release, warnings are errors, the Debian package's own
#   hardening flags and install layout) that serves the warnings check, every
#   test suite and the package, which is assembled from its install step;
# - the unit test binaries again with ASan+UBSan (warnings are errors too).
# Each stage prints its wall time. Benchmarks and fuzz targets are separate
# builds (docs/development.md).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

stage_start=$SECONDS
stage_name=
stage() {
  [ -z "$stage_name" ] || echo "== $stage_name: $((SECONDS - stage_start)) s"
  stage_name=$1
  stage_start=$SECONDS
  [ -z "$stage_name" ] || echo "== $stage_name"
}

stage "install"
bash scripts/install-deps.sh test

jobs=$(nproc)
stage "build: optimised tree"
(
  # The flags dpkg-buildpackage would give this package; CMake reads no
  # CPPFLAGS, so they join CXXFLAGS as debhelper does.
  eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
  export CXXFLAGS="$CXXFLAGS $CPPFLAGS"
  cmake -G Ninja -S . -B build-ci -DCMAKE_BUILD_TYPE=Release -DQUORVANE_WERROR=ON \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_SYSCONFDIR=/etc \
    -DCMAKE_INSTALL_LOCALSTATEDIR=/var -DQUORVANE_SYSTEMD_UNIT_DIR=/lib/systemd/system >/dev/null
)
cmake --build build-ci -j"$jobs"

# The sanitizer build compiles while the suites run: they wait on processes,
# sockets and timers far more than they compute, and the build is niced so
# that what they do compute comes first.
asan_log=$(mktemp /tmp/quorvane-asan-build-XXXXXX)
# Its own process group, so that a failing suite ends the whole build with it.
setsid bash -c '
  start=$SECONDS
  cmake -G Ninja -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_WERROR=ON \
    -DQUORVANE_SANITIZE=ON >/dev/null &&
    nice -n 19 cmake --build build-asan -j"$1" --target unit_tests
  status=$?
  echo "== build: unit tests with ASan+UBSan: $((SECONDS - start)) s (beside the tests)"
  exit $status' asan-build "$jobs" >"$asan_log" 2>&1 &
asan_pid=$!
trap 'kill -- -"$asan_pid" 2>/dev/null || true; rm -f "$asan_log"' EXIT

stage "all tests"
(cd build-ci && ctest --output-on-failure -j"$jobs" --timeout 600)

stage "waiting for the ASan+UBSan build"
if ! wait "$asan_pid"; then
  tail -n 60 "$asan_log"
  echo "the ASan+UBSan build failed" >&2
  exit 1
fi
tail -n 1 "$asan_log"

stage "unit tests under ASan+UBSan"
(
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  cd build-asan && ctest -L unit --output-on-failure -j"$jobs" --timeout 300
)

stage "package"
QUORVANE_PREBUILT=$root/build-ci bash tests/package/test_package.sh
stage ""
