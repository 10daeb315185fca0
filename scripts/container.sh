#!/usr/bin/env bash
# The container image, built and tried on this machine without a registry.
#
#   scripts/container.sh build   builds quorvane:<version> from
#                                packaging/container/Containerfile; makes the
#                                Debian base images with debootstrap first when
#                                they are missing
#   scripts/container.sh test    runs the image as deploy/kubernetes's
#                                DaemonSet does (its args, mounts and security
#                                context read from the manifest) against a
#                                volume group on loop devices, and checks what
#                                it sees, /healthz, the stop on SIGTERM, the size
#
# Root only. Not part of the CI: the first build compiles the whole binary in
# the image (many minutes on two cores), later ones reuse ccache's cache mount.
# Packages: bash scripts/install-deps.sh container (run by this script).
set -euo pipefail
cd "$(dirname "$0")/.."

[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 2; }
bash scripts/install-deps.sh container

version=$(sed -n 's/^project(quorvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
image=${QUORVANE_IMAGE:-localhost/quorvane:$version}
debian=docker.io/library/debian

# What this kind of machine needs, found rather than assumed: crun refuses
# hybrid (v1) cgroups and systemd is not there to manage them; without
# CAP_SYS_RESOURCE runc may not set a container's limits to podman's own
# (raised) ones, so they are given explicitly, at values below any host's.
podman_flags=()
run_flags=()
if [ "$(stat -fc %T /sys/fs/cgroup)" != cgroup2fs ]; then
  podman_flags+=(--runtime runc --cgroup-manager cgroupfs)
fi
cap_eff=$(awk '/^CapEff:/ {print $2}' /proc/self/status)
if (( (16#$cap_eff >> 24 & 1) == 0 )); then
  run_flags+=(--ulimit nofile=1024:1024 --ulimit nproc=1024:1024)
fi
pod() { podman "${podman_flags[@]}" "$@"; }

mirror() {
  local m
  m=$(awk '/^URIs:/ && $2 ~ /\/debian\/?$/ {print $2; exit}' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
  [ -n "$m" ] || m=$(awk '$1 == "deb" && $3 == "bookworm" {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
  echo "${m:-http://deb.debian.org/debian}"
}

# debian:bookworm and debian:bookworm-slim under the names the Containerfile
# uses, from one minimal Debian root; slim leaves out documentation, manual
# pages and locales as Debian's slim image does.
make_bases() {
  if pod image exists "$debian:bookworm" && pod image exists "$debian:bookworm-slim"; then
    return
  fi
  local root
  root=$(mktemp -d /var/tmp/quorvane-base-XXXXXX)
  # shellcheck disable=SC2064
  trap "rm -rf --one-file-system '$root'" RETURN
  echo "== debootstrap bookworm from $(mirror)"
  debootstrap --variant=minbase bookworm "$root" "$(mirror)" > "$root.log" 2>&1 \
    || { tail -n 20 "$root.log" >&2; rm -f "$root.log"; return 1; }
  rm -f "$root.log"
  rm -rf "$root"/var/cache/apt/archives/*.deb "$root"/var/lib/apt/lists/*
  tar -C "$root" --numeric-owner -c . | pod import --change 'CMD ["bash"]' - "$debian:bookworm"
  cat > "$root/etc/dpkg/dpkg.cfg.d/docker-slim" <<'SLIM'
path-exclude /usr/share/doc/*
path-include /usr/share/doc/*/copyright
path-exclude /usr/share/man/*
path-exclude /usr/share/groff/*
path-exclude /usr/share/info/*
path-exclude /usr/share/locale/*
path-exclude /usr/share/lintian/*
SLIM
  find "$root/usr/share/doc" -mindepth 1 -not -name copyright -not -type d -delete
  rm -rf "$root"/usr/share/{man,groff,info,locale,lintian}/*
  tar -C "$root" --numeric-owner -c . | pod import --change 'CMD ["bash"]' - "$debian:bookworm-slim"
}

build() {
  make_bases
  local revision source
  revision=$(git describe --always --dirty 2>/dev/null || echo unknown)
  source=$(git config --get remote.origin.url 2>/dev/null || true)
  echo "== podman build $image (revision $revision)"
  pod build --network host --pull=never "${run_flags[@]}" \
    --build-arg VERSION="$version" --build-arg REVISION="$revision" \
    --build-arg SOURCE="$source" --build-arg JOBS="${QUORVANE_JOBS:-2}" \
    -f packaging/container/Containerfile -t "$image" .
  pod image inspect --format 'image {{.RepoTags}} {{.Size}} bytes' "$image"
}

# The podman run arguments of the DaemonSet's container, one a line: its
# security context, mounts (hostPath as binds, emptyDir as tmpfs) and network,
# then "--" and its args. Host directories of type DirectoryOrCreate are made,
# as the kubelet makes them, and listed after "created:" lines.
daemonset_run_args() {
  python3 - "$1" <<'PY'
import sys, yaml
docs = [d for d in yaml.safe_load_all(open(sys.argv[1])) if d]
pod = next(d for d in docs if d["kind"] == "DaemonSet")["spec"]["template"]["spec"]
c = pod["containers"][0]
out = []
sc = c.get("securityContext", {})
if sc.get("privileged"): out.append("--privileged")
if "runAsUser" in sc: out += ["--user", str(sc["runAsUser"])]
if sc.get("readOnlyRootFilesystem"): out += ["--read-only", "--read-only-tmpfs=false"]
volumes = {v["name"]: v for v in pod.get("volumes", [])}
for m in c.get("volumeMounts", []):
    v = volumes[m["name"]]
    ro = m.get("readOnly", False)
    if "hostPath" in v:
        if v["hostPath"].get("type") == "DirectoryOrCreate":
            print("created:" + v["hostPath"]["path"])
        out += ["--volume", v["hostPath"]["path"] + ":" + m["mountPath"] + (":ro" if ro else "")]
    elif "emptyDir" in v:
        size = v["emptyDir"].get("sizeLimit", "")
        size = size.replace("Gi", "g").replace("Mi", "m")
        out += ["--mount", "type=tmpfs,destination=" + m["mountPath"]
                + (",tmpfs-size=" + size if size else "") + (",ro=true" if ro else "")]
    else:
        sys.exit("volume kind of " + m["name"] + " not handled")
out += ["--network", "host"] if pod.get("hostNetwork") else ["--publish", "PUBLISH"]
print("port:" + str(c["ports"][0]["containerPort"]))
for a in out: print(a)
print("--")
for a in c.get("args", []): print(a)
PY
}

test_image() {
  pod image exists "$image" || { echo "no image $image: run $0 build first" >&2; exit 2; }
  # Not local: the EXIT trap reads them after the function has returned.
  lab_devs=() made_dirs=()
  local args=() container_args=() port host_port
  tmp=$(mktemp -d /tmp/quorvane-container-XXXXXX)
  name=quorvane-test-$$
  vg=qvct$$
  cleanup() {
    local status=$?
    pod rm -f -t 0 "$name" >/dev/null 2>&1 || true
    if [ ${#lab_devs[@]} -gt 0 ]; then
      local devs; devs=$(IFS=,; echo "${lab_devs[*]}")
      vgremove --devices "$devs" -ff "$vg" >/dev/null 2>&1 || true
      for d in "${lab_devs[@]}"; do
        pvremove --devices "$d" -ff "$d" >/dev/null 2>&1 || true
        losetup -d "$d" || true
      done
    fi
    rm -f "/etc/lvm/backup/$vg" /etc/lvm/archive/"$vg"_*
    for d in "${made_dirs[@]}"; do rmdir "$d" 2>/dev/null || true; done
    rm -rf "$tmp"
    exit "$status"
  }
  trap cleanup EXIT
  export LVM_SUPPRESS_FD_WARNINGS=1

  local line mode=run
  while IFS= read -r line; do
    case "$mode:$line" in
      run:created:*) [ -d "${line#created:}" ] || { mkdir -p "${line#created:}"; made_dirs+=("${line#created:}"); } ;;
      run:port:*) port=${line#port:} ;;
      run:--) mode=args ;;
      run:*) args+=("$line") ;;
      args:*) container_args+=("$line") ;;
    esac
  done < <(daemonset_run_args deploy/kubernetes/daemonset.yaml)
  host_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  for i in "${!args[@]}"; do
    [ "${args[$i]}" = PUBLISH ] && args[i]="127.0.0.1:$host_port:$port"
  done
  if printf '%s
' "${args[@]}" | grep -qx -- '--network'; then host_port=$port; fi

  echo "== a volume group on loop devices: $vg"
  for i in 1 2; do
    truncate -s 64M "$tmp/pv$i.img"
    lab_devs+=("$(losetup -f --show "$tmp/pv$i.img")")
  done
  local devs; devs=$(IFS=,; echo "${lab_devs[*]}")
  pvcreate -q --devices "$devs" "${lab_devs[@]}"
  vgcreate -q --devices "$devs" "$vg" "${lab_devs[@]}"
  lvcreate -q --devices "$devs" --driverloaded n -an -Zn -L 8M -n linear1 "$vg" >/dev/null

  echo "== podman run (from deploy/kubernetes/daemonset.yaml):"
  echo "   ${args[*]} $image ${container_args[*]}"
  pod run -d --name "$name" "${run_flags[@]}" "${args[@]}" "$image" "${container_args[@]}" >/dev/null
  local url=http://127.0.0.1:$host_port ok=
  for _ in $(seq 1 150); do
    if [ "$(curl -s -o /dev/null -w '%{http_code}' "$url/healthz")" = 200 ]; then ok=1; break; fi
    sleep 0.2
  done
  [ -n "$ok" ] || { pod logs "$name" >&2; echo "FAIL: /healthz never answered 200" >&2; exit 1; }
  echo "/healthz: $(curl -s -w ' %{http_code}' "$url/healthz")"

  curl -sf "$url/metrics" > "$tmp/metrics" || { pod logs "$name" >&2; echo "FAIL: /metrics" >&2; exit 1; }
  local vg_uuid fails=0
  vg_uuid=$(vgs --devices "$devs" --noheadings -o vg_uuid "$vg" | tr -d ' ')
  echo "== what the exporter in the container sees of $vg ($(wc -l < "$tmp/metrics") lines in all)"
  grep -E "^vg_vg_info\{.*vg_name=\"$vg\"" "$tmp/metrics" || { echo "FAIL: $vg not in vg_vg_info"; fails=1; }
  for d in "${lab_devs[@]}"; do
    grep -E "^pv_pv_info\{.*pv_name=\"$d\".*vg_name=\"$vg\"" "$tmp/metrics" \
      || grep -E "^pv_pv_info\{.*vg_name=\"$vg\".*pv_name=\"$d\"" "$tmp/metrics" \
      || { echo "FAIL: PV $d of $vg not in pv_pv_info"; fails=1; }
  done
  grep -E '^lv_lv_info\{.*lv_name="linear1"' "$tmp/metrics" | grep -F "$vg" \
    || { echo "FAIL: linear1 not in lv_lv_info"; fails=1; }
  grep -E "^vg_vg_pv_count\{vg_uuid=\"$vg_uuid\"\} 2$" "$tmp/metrics" || { echo "FAIL: PV count"; fails=1; }
  grep -E '^quorvane_lvm_version_info' "$tmp/metrics" || { echo "FAIL: no lvm version"; fails=1; }

  echo "== stop with SIGTERM"
  local pid start end status
  pid=$(pod inspect --format '{{.State.Pid}}' "$name")
  # The container's processes as the host sees them, to find leftovers.
  local ns before=
  ns=$(readlink "/proc/$pid/ns/pid")
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/ns/pid" 2>/dev/null)" = "$ns" ] && before+="${p#/proc/} "
  done
  # SIGTERM straight to the service, as the runtime sends it, timed until its
  # process is gone: podman's own start-up is no part of the stop.
  start=$(date +%s.%N)
  kill -TERM "$pid"
  while [ -e "/proc/$pid" ] && [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" != Z ]; do
    sleep 0.01
  done
  end=$(date +%s.%N)
  status=$(pod wait "$name")
  local took; took=$(python3 -c "print($end - $start)")
  printf 'stopped in %.2f s, exit status %s\n' "$took" "$status"
  python3 -c "import sys; sys.exit(0 if $took < 2 else 1)" || { echo "FAIL: stop took 2 s or more"; fails=1; }
  [ "$status" = 0 ] || { echo "FAIL: exit status $status"; fails=1; }
  local left=
  for p in $before; do kill -0 "$p" 2>/dev/null && left+="$p "; done
  [ -z "$left" ] || { echo "FAIL: processes left: $left"; ps -o pid,cmd -p "${left// /,}"; fails=1; }
  echo "left behind: ${left:-nothing} (processes of the container before the stop: $before)"
  pod logs "$name" 2>&1 | tail -n 3 | sed 's/^/log: /'; echo

  echo "== image"
  pod image inspect --format '{{index .RepoTags 0}} {{.Size}}' "$image" \
    | awk '{printf "%s: %.1f MB (%d bytes)\n", $1, $2 / 1e6, $2}'
  for b in "$debian:bookworm" "$debian:bookworm-slim"; do
    pod image inspect --format '{{.Size}}' "$b" | awk -v b="$b" '{printf "base %s: %.1f MB\n", b, $1 / 1e6}'
  done
  pod image inspect --format '{{range $k, $v := .Labels}}{{$k}}={{$v}}{{"\n"}}{{end}}' "$image" \
    | grep '^org.opencontainers'
  [ "$fails" = 0 ] && echo "PASS" || { echo "FAILED"; exit 1; }
}

case "${1:-}" in
  build) build ;;
  # The lab changes what every lvm on the machine sees: one at a time.
  test) exec 9>/tmp/quorvane-lvm.lock; flock 9; test_image ;;
  *) echo "usage: $0 build|test" >&2; exit 2 ;;
esac
