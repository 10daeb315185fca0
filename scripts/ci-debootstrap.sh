#!/usr/bin/env bash
# Not a CI test: CI's own entry point (.ci/run) on a fresh clone inside a
# brand-new Debian 12 root (debootstrap minbase, plus the /etc/hosts every
# installed Debian has). It shows that the install script names every package
# the build, the tests and the binary need, with nothing borrowed from this
# machine. Root only; takes about as long as CI (nothing is cached in the new
# root) plus a few minutes; the root lives under /var/tmp and is removed at the
# end.
#
#   bash scripts/ci-debootstrap.sh [commit]     (default: HEAD)
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)
commit=$(git rev-parse "${1:-HEAD}")

[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 2; }
export DEBIAN_FRONTEND=noninteractive
if ! command -v debootstrap >/dev/null; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
fi

mirror=$(awk '/^URIs:/ && $2 ~ /\/debian\/?$/ {print $2; exit}' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
[ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $3 == "bookworm" {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
mirror=${mirror:-http://deb.debian.org/debian}

root=$(mktemp -d /var/tmp/quorvane-ci-root-XXXXXX)
# mktemp makes it 0700; as the new root's "/", that would shut out every user
# but root (the tests run the service as nobody).
chmod 755 "$root"
mounted=()
cleanup() {
  local status=$?
  local m
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    m=${mounted[$i]}
    umount -R "$m" 2>/dev/null || umount -R -l "$m" 2>/dev/null || true
  done
  # Never remove through a mount that is still there (/dev is bound in).
  if ! grep -q " $root/" /proc/mounts; then
    rm -rf --one-file-system "$root"
  else
    echo "left $root: still mounted" >&2
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "== debootstrap --variant=minbase bookworm from $mirror ($(date -u +%H:%M:%S))"
debootstrap --variant=minbase bookworm "$root" "$mirror" > "$root.log" 2>&1 \
  || { tail -n 20 "$root.log" >&2; rm -f "$root.log"; echo "FAIL: debootstrap" >&2; exit 1; }
rm -f "$root.log"
printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' > "$root/etc/hosts"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# Packages installed in the root start no service.
printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
chmod +x "$root/usr/sbin/policy-rc.d"

# The new root is a mount point, as "/" is on any installed system: without
# that, a private mount namespace (unshare --propagation private, which the
# readiness test uses) cannot be made inside it.
mount --bind "$root" "$root"; mount --make-private "$root"; mounted+=("$root")
mount -t proc proc "$root/proc"; mounted+=("$root/proc")
# /sys with its cgroup mounts, which a systemd user manager needs.
mount --rbind /sys "$root/sys"; mount --make-rslave "$root/sys"; mounted+=("$root/sys")
# Loop devices for the real-lvm tests, and /dev/shm for the browser.
mount --rbind /dev "$root/dev"; mount --make-rslave "$root/dev"; mounted+=("$root/dev")
mount -t tmpfs tmpfs "$root/run"; mounted+=("$root/run")

echo "== fresh clone of $commit"
git clone -q --no-local "$source_dir" "$root/root/quorvane"
git -C "$root/root/quorvane" checkout -q "$commit"

echo "== bash .ci/run inside the new root ($(date -u +%H:%M:%S))"
start=$(date +%s)
status=0
chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  /bin/bash -c 'cd /root/quorvane && bash .ci/run' || status=$?
echo "== .ci/run exited $status after $(( $(date +%s) - start )) s"
exit "$status"
