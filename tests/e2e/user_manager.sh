#!/usr/bin/env bash
# Runs a command beside a real systemd service manager on a machine whose
# PID 1 is not systemd: a user manager (`systemd --user`) of its own, in a
# private mount namespace, so that `systemd-run --user` and `systemctl --user`
# in the command reach it. The manager refuses to start unless /run/systemd/system
# exists, which on such a machine it does not: a tmpfs over /run/systemd makes it,
# seen by this namespace only.
#
#   unshare -m --propagation private bash user_manager.sh COMMAND [ARG...]
#
# Exit status: the command's; 3 when the manager did not come up.
set -euo pipefail

mount -t tmpfs tmpfs /run/systemd 2>/dev/null || {
  mkdir -p /run/systemd
  mount -t tmpfs tmpfs /run/systemd
}
mkdir -p /run/systemd/system
XDG_RUNTIME_DIR=$(mktemp -d /tmp/quorvane-user-manager-XXXXXX)
export XDG_RUNTIME_DIR
manager_log=$XDG_RUNTIME_DIR.log

/lib/systemd/systemd --user --log-target=console >"$manager_log" 2>&1 &
manager=$!
cleanup() {
  kill "$manager" 2>/dev/null || true
  wait "$manager" 2>/dev/null || true
  rm -rf "$XDG_RUNTIME_DIR" "$manager_log"
}
trap cleanup EXIT

# Up once its private socket answers.
for _ in $(seq 1 300); do
  systemctl --user show -p Version --value >/dev/null 2>&1 && break
  kill -0 "$manager" 2>/dev/null || break
  sleep 0.1
done
if ! systemctl --user show -p Version --value >/dev/null 2>&1; then
  echo "the user manager did not start:" >&2
  cat "$manager_log" >&2
  exit 3
fi
status=0
"$@" || status=$?
exit "$status"
