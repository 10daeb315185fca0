#!/usr/bin/env bash
# Not a CI test: the package's install, scrape and purge with apt, in a fresh
# Debian 12 root made by debootstrap from the mirror this machine's apt uses.
# It shows that the package's dependencies resolve from Debian alone and that
# nothing of it stays after a purge. Root only; takes a few minutes and a few
# hundred MB under /var/tmp, removed at the end.
#
#   bash scripts/package-debootstrap.sh [path/to/quorvane_VERSION_ARCH.deb]
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)

[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 2; }
export DEBIAN_FRONTEND=noninteractive
if ! command -v debootstrap >/dev/null; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
fi
deb=${1:-}
[ -n "$deb" ] || deb=$(bash scripts/package.sh | tail -n 1)
[ -f "$deb" ] || { echo "no package at $deb" >&2; exit 2; }

mirror=$(awk '/^URIs:/ && $2 ~ /\/debian\/?$/ {print $2; exit}' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
[ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $3 == "bookworm" {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
mirror=${mirror:-http://deb.debian.org/debian}

root=$(mktemp -d /var/tmp/quorvane-debootstrap-XXXXXX)
pid=
cleanup() {
  local status=$?
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  mountpoint -q "$root/proc" && umount "$root/proc"
  rm -rf --one-file-system "$root"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
in_root() { chroot "$root" "$@"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

echo "== debootstrap bookworm from $mirror"
debootstrap --variant=minbase bookworm "$root" "$mirror" > "$root.log" 2>&1 \
  || { tail -n 20 "$root.log" >&2; rm -f "$root.log"; fail "debootstrap"; }
rm -f "$root.log"
mount -t proc proc "$root/proc"
# Nothing in the root starts a service.
printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
chmod +x "$root/usr/sbin/policy-rc.d"

echo "== apt install ./$(basename "$deb")"
cp "$deb" "$root/tmp/"
in_root apt-get update -qq
in_root apt-get install -y -q --no-install-recommends "/tmp/$(basename "$deb")" 2>&1 \
  | grep -E '^(Setting up|Created symlink|The following NEW)|quorvane' || true
in_root dpkg-query -W -f='${Package} ${Version} ${Status}\n' quorvane lvm2
[ -L "$root/etc/systemd/system/multi-user.target.wants/quorvane.service" ] || fail "the unit is not enabled"

echo "== scrape the installed binary on the packaged configuration"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed -e 's/^address: ""$/address: 127.0.0.1/' -e "s/^port: 9845\$/port: $port/" \
  "$root/etc/quorvane/quorvane.yaml" > "$root/tmp/quorvane.yaml"
mkdir -p "$root/tmp/fake"
cp "$source_dir/tests/fixtures/e2e/small-report.json" "$root/tmp/report.json"
printf '#!/bin/sh\nexec cat /tmp/report.json\n' > "$root/tmp/fake/lvm"
chmod +x "$root/tmp/fake/lvm"
chroot "$root" /usr/bin/env PATH=/tmp/fake:/usr/sbin:/usr/bin:/sbin:/bin \
  /usr/bin/quorvane -c /tmp/quorvane.yaml > "$root/tmp/stdout" 2>&1 &
pid=$!
for _ in $(seq 100); do
  curl -fsS -o /dev/null "http://127.0.0.1:$port/healthz" 2>/dev/null && break
  sleep 0.1
done
code=$(curl -sS -o "$root/tmp/metrics" -w '%{http_code}' "http://127.0.0.1:$port/metrics")
echo "scrape: $code, $(grep -c '^[a-z]' "$root/tmp/metrics") samples"
[ "$code" = 200 ] || fail "the scrape answered $code"
kill -TERM "$pid"; wait "$pid" || fail "quorvane did not stop cleanly"
pid=
ls -l "$root/var/log/quorvane/"

echo "== apt purge"
in_root dpkg-query -L quorvane > "$root/tmp/files"
in_root apt-get purge -y -q quorvane 2>&1 | grep -E '^(Removing|Purging)' || true
left=$(while read -r f; do
  [ "$f" != /. ] || continue
  if [ -e "$root$f" ] && ! { [ -d "$root$f" ] && in_root dpkg -S "$f" >/dev/null 2>&1; }; then echo "$f"; fi
done < "$root/tmp/files")
links=$(cd "$root" && find etc/systemd var/lib/systemd -name 'quorvane*' 2>/dev/null || true)
[ -z "$left$links" ] || fail "left after purge: $left $links"
[ ! -e "$root/var/log/quorvane" ] || fail "left after purge: /var/log/quorvane"
echo "nothing of quorvane left in the root"
echo "PASS"
