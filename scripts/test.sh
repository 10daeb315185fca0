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

stage "all tests"
(cd build-ci && ctest --output-on-failure -j"$jobs" --timeout 600)

# After the suites, not beside them: the real-lvm and deadline tests are
# written for a machine that runs nothing else of this script.
stage "build: unit tests with ASan+UBSan"
cmake -G Ninja -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_WERROR=ON \
  -DQUORVANE_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs" --target unit_tests

stage "unit tests under ASan+UBSan"
(
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  cd build-asan && ctest -L unit --output-on-failure -j"$jobs" --timeout 300
)

stage "package"
QUORVANE_PREBUILT=$root/build-ci bash tests/package/test_package.sh
stage ""
