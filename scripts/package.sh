#!/usr/bin/env bash
# Builds the Debian package (Release, warnings as errors): installs what
# debian/control's Build-Depends lists and this machine lacks, then runs
# dpkg-buildpackage for the binary package, unsigned. As dpkg-buildpackage
# does, it leaves quorvane_<version>_<arch>.deb (with .buildinfo and .changes)
# beside the source tree, in its parent directory; the .deb's path is the last
# line printed.
set -euo pipefail
cd "$(dirname "$0")/.."

export DEBIAN_FRONTEND=noninteractive
for tool in dpkg-buildpackage:dpkg-dev dh:debhelper; do
  if ! command -v "${tool%%:*}" >/dev/null; then
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${tool##*:}" >/dev/null
  fi
done
if ! dpkg-checkbuilddeps >/dev/null 2>&1; then
  echo "installing the build dependencies" >&2
  apt-get update -qq
  apt-get build-dep -y -qq --no-install-recommends ./ >/dev/null
fi

# Two jobs at most; a ccache on this machine serves the package build too.
export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-parallel=2}"
if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi

version=$(dpkg-parsechangelog -S Version)
project_version=$(sed -n 's/^project(quorvane VERSION \([^ ]*\).*/\1/p' CMakeLists.txt)
if [ "$version" != "$project_version" ]; then
  echo "debian/changelog says $version, CMakeLists.txt $project_version" >&2
  exit 1
fi

dpkg-buildpackage -b -us -uc >&2
deb="$(cd .. && pwd)/quorvane_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || { echo "dpkg-buildpackage left no $deb" >&2; exit 1; }
echo "$deb"
