#!/usr/bin/env bash
# Installs every Debian package that building, running and testing quorvane needs.
# Idempotent: packages already present are left alone, and apt is not touched at all
# when nothing is missing.
set -euo pipefail

build_pkgs=(
  cmake g++ make ninja-build pkg-config git ca-certificates
  libboost1.81-dev libboost-url1.81-dev
  libsimdjson-dev libyaml-cpp-dev
  libprotobuf-dev protobuf-compiler
  zlib1g-dev libzstd-dev libfmt-dev
  libisal-dev libssl-dev libcrypt-dev
)
# netbase: /etc/services, for named ports in listen addresses.
run_pkgs=(lvm2 bash coreutils netbase)
test_pkgs=(
  libgtest-dev libgmock-dev libbenchmark-dev
  prometheus curl python3 procps util-linux iproute2 man-db zsh zstd
  chromium python3-yaml
  openssl debhelper lintian systemd apache2-utils sudo clang-format
)
fuzz_pkgs=(clang-14 libclang-rt-14-dev)
# scripts/container.sh: build and run the image without a registry. runc
# because crun refuses hybrid cgroups; debootstrap makes the base images.
container_pkgs=(podman runc debootstrap containernetworking-plugins iptables python3-yaml curl)

want=("${build_pkgs[@]}" "${run_pkgs[@]}")
case "${1:-run}" in
  run) ;;
  test) want+=("${test_pkgs[@]}") ;;
  container) want+=("${container_pkgs[@]}") ;;
  all) want+=("${test_pkgs[@]}" "${fuzz_pkgs[@]}") ;;
  *) echo "usage: $0 [run|test|container|all]" >&2; exit 2 ;;
esac

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

export DEBIAN_FRONTEND=noninteractive
echo "installing: ${missing[*]}" >&2
apt-get update -qq
# Without --no-install-recommends the prometheus package would start a server and
# a node exporter on this host.
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
