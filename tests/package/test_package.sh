#!/usr/bin/env bash
# The package as an operator meets it: build it with scripts/package.sh, check
# it with lintian (no errors) and systemd-analyze (verify, and the security
# score printed), install it with dpkg, run the installed binary on the
# packaged configuration with a fake lvm first on PATH, and purge it, after
# which nothing of it may remain: no file, no log directory, no unit link.
# Root only; it installs a package on this machine, so every way out purges.
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$(pwd)

[ "$(id -u)" = 0 ] || { echo "SKIP: installing a package needs root"; exit 0; }
if dpkg-query -W -f='${Status}' quorvane 2>/dev/null | grep -q 'ok installed'; then
  echo "quorvane is installed on this machine already; not touching it" >&2
  exit 1
fi

work=$(mktemp -d /tmp/quorvane-package-XXXXXX)
pid=
installed=
cleanup() {
  local status=$?
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  if [ -n "$installed" ]; then
    dpkg --purge quorvane >/dev/null 2>&1 || echo "purging quorvane failed" >&2
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

step "build"
deb=$(bash scripts/package.sh 2> "$work/build.log" | tail -n 1) \
  || { tail -n 40 "$work/build.log" >&2; fail "the package did not build"; }
echo "$deb"

step "lintian"
lintian --fail-on error --display-info "$deb" | tee "$work/lintian.txt" || fail "lintian found errors"
echo "lintian: $(grep -c '^E:' "$work/lintian.txt" || true) errors, $(grep -c '^W:' "$work/lintian.txt" || true) warnings, $(grep -c '^I:' "$work/lintian.txt" || true) notes"

step "systemd-analyze"
root="$work/root"
dpkg-deb -x "$deb" "$root"
unit="$root/lib/systemd/system/quorvane.service"
[ -f "$unit" ] || fail "no unit in the package"
# No systemd runs as PID 1 here: verify and security read the unit offline.
# The unit's dependencies (sysinit.target, ...) are systemd's, not the
# package's: the root is the extracted package with systemd's own units
# added beside it, never over it. Its manual page is checked once installed.
systemd_root="$work/systemd-root"
cp -a "$root/." "$systemd_root"
cp -an /lib/systemd/system/. "$systemd_root/lib/systemd/system/"
cmp "$unit" "$systemd_root/lib/systemd/system/quorvane.service"
systemd-analyze verify --man=no --root="$systemd_root" \
  "$systemd_root/lib/systemd/system/quorvane.service" 2>&1 | tee "$work/verify.txt"
[ ! -s "$work/verify.txt" ] || fail "systemd-analyze verify found problems in the unit"
systemd-analyze security --offline=true --root="$systemd_root" \
  "$systemd_root/lib/systemd/system/quorvane.service" > "$work/security.txt" 2>&1 || true
grep 'Overall exposure level' "$work/security.txt" || fail "systemd-analyze security gave no score"

step "install"
dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|; s|/$||' | grep -v '^/$' > "$work/files"
installed=1
dpkg -i "$deb"
[ -x /usr/bin/quorvane ] || fail "no /usr/bin/quorvane"
for f in /etc/quorvane/quorvane.yaml /etc/default/quorvane; do
  dpkg-query -W -f='${Conffiles}\n' quorvane | grep -q " $f " || fail "$f is not a conffile"
done
conf=/etc/quorvane/quorvane.yaml
grep -qx 'address: ""' "$conf" || fail "the packaged address is not empty"
grep -qx 'port: 9845' "$conf" || fail "the packaged port is not 9845"
grep -qx '  log_path: /var/log/quorvane/exporter.log' "$conf" || fail "the packaged log path"
grep -qx '  command: lvm' "$conf" || fail "the packaged lvm.command"
grep -qx 'ARGS=""' /etc/default/quorvane || fail "/etc/default/quorvane has no empty ARGS"
[ -d /var/log/quorvane ] || fail "no /var/log/quorvane"
# Enabled by the maintainer scripts whether or not systemd runs.
[ -L /etc/systemd/system/multi-user.target.wants/quorvane.service ] || fail "the unit is not enabled"
systemd-analyze verify /lib/systemd/system/quorvane.service 2>&1 | tee "$work/verify-installed.txt"
[ ! -s "$work/verify-installed.txt" ] || fail "systemd-analyze verify of the installed unit"
zcat /usr/share/man/man1/quorvane.1.gz | grep -q '^\.TH' || fail "no manual page"
bash -c 'source /usr/share/bash-completion/completions/quorvane && complete -p quorvane' >/dev/null \
  || fail "the bash completion does not load"
grep -q '^#compdef quorvane' /usr/share/zsh/vendor-completions/_quorvane || fail "no zsh completion"
for f in README.md docs/operations.md examples/sudoers examples/nonroot.conf; do
  [ -f "/usr/share/doc/quorvane/$f" ] || fail "no /usr/share/doc/quorvane/$f"
done
if [ -d monitoring ]; then
  [ -d /usr/share/doc/quorvane/monitoring ] || fail "no monitoring kit in the documentation"
fi

step "scrape"
# The packaged file listens on every interface at 9845; tests stay on the
# loopback and a free port, so the copy differs in exactly those two lines.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed -e 's/^address: ""$/address: 127.0.0.1/' -e "s/^port: 9845\$/port: $port/" "$conf" > "$work/quorvane.yaml"
[ "$(diff "$conf" "$work/quorvane.yaml" | grep -c '^[<>]')" = 4 ] || fail "the copy of the configuration"
mkdir -p "$work/bin" "$work/tmp"
printf '#!/bin/sh\necho "$*" >> %q\nexec cat %q\n' "$work/lvm-calls" \
  "$source_dir/tests/fixtures/e2e/small-report.json" > "$work/bin/lvm"
chmod +x "$work/bin/lvm"
PATH="$work/bin:$PATH" TMPDIR="$work/tmp" /usr/bin/quorvane -c "$work/quorvane.yaml" \
  > "$work/stdout" 2> "$work/stderr" &
pid=$!
for _ in $(seq 150); do
  curl -fsS -o /dev/null "http://127.0.0.1:$port/healthz" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/stderr" >&2; fail "quorvane exited"; }
  sleep 0.1
done
code=$(curl -sS -o "$work/metrics" -w '%{http_code}' "http://127.0.0.1:$port/metrics")
[ "$code" = 200 ] || { cat "$work/metrics" >&2; fail "the scrape answered $code"; }
grep -q '^pv_pv_size_bytes{pv_uuid="' "$work/metrics" || fail "no PV gauge in the answer"
grep -q '^fullreport' "$work/lvm-calls" || fail "the fake lvm was not run"
kill -TERM "$pid"; wait "$pid" || fail "quorvane did not stop cleanly"
pid=
[ -s /var/log/quorvane/exporter.log ] || fail "nothing logged to /var/log/quorvane/exporter.log"
[ -z "$(ls -A "$work/tmp")" ] || fail "report files left behind"
echo "scrape: 200, $(grep -c '^[a-z]' "$work/metrics") samples"

step "purge"
dpkg --purge quorvane
installed=
left=0
while read -r f; do
  # Directories other packages share stay; the package's own go.
  if [ -e "$f" ] && ! { [ -d "$f" ] && [ "$f" != /var/log/quorvane ] && [ "$f" != /etc/quorvane ] \
       && [ "$f" != /usr/share/doc/quorvane ] && [ -n "$(dpkg -S "$f" 2>/dev/null)" ]; }; then
    echo "left after purge: $f" >&2
    left=1
  fi
done < "$work/files"
[ ! -e /var/log/quorvane ] || { echo "left after purge: /var/log/quorvane" >&2; left=1; }
links=$(find /etc/systemd/system /var/lib/systemd/deb-systemd-helper-enabled \
  /var/lib/systemd/deb-systemd-helper-masked -name 'quorvane*' 2>/dev/null || true)
[ -z "$links" ] || { echo "left after purge: $links" >&2; left=1; }
[ "$left" = 0 ] || fail "the purge left files behind"
echo "PASS"
