#!/usr/bin/env bash
# Scrape cost on a large host, measured: a generated report of 100 VGs, 1,000 PVs,
# 10,000 LVs and 30,000 PV segments (every record with the key set of a real
# `lvm fullreport`), served by a fake `lvm` that cats it. Prints the median scrape
# latency without compression and with gzip (as Prometheus asks), the exporter's
# own CPU time per scrape (children excluded), its peak resident memory, and
# beside them the bare acquisitions a scrape makes (`bash -c 'lvm fullreport
# --reportformat json --units b --nosuffix > f'` and `cat f`: four times, or once
# with `shared`, which sets lvm.shared_report; `both`, the default, runs the two
# one after the other). Plain and gzip scrapes alternate, so the machine's noise
# falls on both alike.
# Figures only; nothing here fails on a slow machine.
#
#   bash scripts/bench-scrape.sh [path/to/quorvane] [scrapes] [both|four|shared]
set -euo pipefail
self=$(readlink -f "$0")
cd "$(dirname "$0")/.."

binary=${1:-${QUORVANE_BINARY:-build/quorvane}}
scrapes=${2:-15}
mode=${3:-both}
[[ -x $binary ]] || { echo "no executable quorvane at $binary (build it first)" >&2; exit 2; }
(( scrapes >= 3 && scrapes <= 200 )) || { echo "scrapes must be 3..200" >&2; exit 2; }
case $mode in
  both)
    bash "$self" "$binary" "$scrapes" four
    echo
    exec bash "$self" "$binary" "$scrapes" shared ;;
  four) runs=4 ;;
  shared) runs=1 ;;
  *) echo "the mode is both, four or shared" >&2; exit 2 ;;
esac
template=tests/fixtures/lvm-collector/lab.json

work=$(mktemp -d /tmp/quorvane-bench-XXXXXX)
pid=
cleanup() {
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

report=$work/report.json
python3 - "$template" "$report" <<'EOF'
import json, random, sys

template, out = sys.argv[1], sys.argv[2]
elements = json.load(open(template))["report"]
def first(kind):
    return next(e[kind][0] for e in elements if e.get(kind))
vg_t, pv_t, lv_t, seg_t, pvseg_t = (first(k) for k in ("vg", "pv", "lv", "seg", "pvseg"))
rng = random.Random(7)
alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
def uuid():
    s = "".join(rng.choice(alnum) for _ in range(32))
    return "-".join(s[a:b] for a, b in ((0, 6), (6, 10), (10, 14), (14, 18), (18, 22), (22, 26), (26, 32)))

VGS, PVS_PER_VG, LVS_PER_VG, SEGS_PER_PV = 100, 10, 100, 30
report = []
for v in range(VGS):
    vg = dict(vg_t, vg_uuid=uuid(), vg_name=f"benchvg{v}", lv_count=str(LVS_PER_VG),
              pv_count=str(PVS_PER_VG), vg_seqno=str(rng.randrange(1, 500)))
    pvs, lvs, segs, pvsegs = [], [], [], []
    for l in range(LVS_PER_VG):
        lvs.append(dict(lv_t, lv_uuid=uuid(), lv_name=f"lv{l}", lv_full_name=f"benchvg{v}/lv{l}",
                        lv_size=f"{rng.randrange(1, 900)}.00m", seg_count="3"))
        segs.append(dict(seg_t, lv_uuid=lvs[-1]["lv_uuid"]))
    for p in range(PVS_PER_VG):
        pv = dict(pv_t, pv_uuid=uuid(), pv_name=f"/dev/bench{v}x{p}", pv_minor=str(p))
        pvs.append(pv)
        start = 0
        for s in range(SEGS_PER_PV):
            size = rng.randrange(1, 64)
            # Each LV has three segments spread over the VG's PVs; the rest is free.
            owner = lvs[(p * SEGS_PER_PV + s) // 3]["lv_uuid"] if s % 10 else ""
            pvsegs.append(dict(pvseg_t, pv_uuid=pv["pv_uuid"], lv_uuid=owner,
                               pvseg_start=str(start), pvseg_size=str(size)))
            start += size
    report.append({"vg": [vg], "pv": pvs, "lv": lvs, "seg": segs, "pvseg": pvsegs})
# lvm's own layout: one record per line.
with open(out, "w") as f:
    f.write('  {\n      "report": [\n')
    for i, e in enumerate(report):
        f.write("          {\n")
        parts = []
        for kind in ("vg", "pv", "lv", "seg", "pvseg"):
            rows = ",\n".join("                  " + json.dumps(r, separators=(", ", ":")) for r in e[kind])
            parts.append(f'              "{kind}": [\n{rows}\n              ]\n')
        f.write("              ,\n".join(parts))
        f.write("          }" + ("," if i + 1 < len(report) else "") + "\n")
    f.write("      ]\n  }\n")
n = lambda k: sum(len(e[k]) for e in report)
print(f"report: {n('vg')} VGs, {n('pv')} PVs, {n('lv')} LVs, {n('pvseg')} PV segments")
EOF
report_bytes=$(stat -c %s "$report")
echo "report size: $((report_bytes / 1024)) KiB"

mkdir -p "$work/bin" "$work/tmp" "$work/log"
printf '#!/bin/sh\nexec cat %q\n' "$report" > "$work/bin/lvm"
chmod +x "$work/bin/lvm"
export PATH="$work/bin:$PATH" TMPDIR="$work/tmp"

# The bare acquisitions, as a scrape runs them.
bare_ms=$(python3 - "$scrapes" "$work/tmp/f" "$runs" <<'EOF'
import statistics, subprocess, sys, time
n, f, per_scrape = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
runs = []
for _ in range(n):
    t = time.perf_counter()
    for _ in range(per_scrape):
        subprocess.run(["bash", "-c", f"lvm fullreport --reportformat json --units b --nosuffix > {f}"], check=True)
        subprocess.run(["cat", f], check=True, stdout=subprocess.PIPE)
    runs.append(time.perf_counter() - t)
print(f"{statistics.median(runs) * 1000:.1f}")
EOF
)

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/quorvane.yaml" <<EOF
address: 127.0.0.1
port: $port
log:
  level: info
  log_path: $work/log/exporter.log
EOF
if [[ $mode == shared ]]; then
  printf 'lvm:\n  shared_report: true\n' >> "$work/quorvane.yaml"
fi
"$binary" --config "$work/quorvane.yaml" > "$work/stdout" 2> "$work/stderr" &
pid=$!

python3 - "$pid" "$port" "$scrapes" "$bare_ms" "$report_bytes" "$runs" <<'EOF'
import http.client, os, socket, statistics, sys, time
pid, port, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
bare_ms, report_bytes, runs = float(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
tick = os.sysconf("SC_CLK_TCK")

def cpu_seconds():
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick  # utime + stime, children excluded

def status(key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0

deadline = time.monotonic() + 15
while True:
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
        break
    except OSError:
        if time.monotonic() > deadline or not os.path.exists(f"/proc/{pid}"):
            sys.exit("quorvane did not start")
        time.sleep(0.05)

def scrape(gzip):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    conn.request("GET", "/metrics", headers={"Accept-Encoding": "gzip"} if gzip else {})
    resp = conn.getresponse()
    body = resp.read()
    conn.close()
    if resp.status != 200:
        sys.exit(f"scrape answered {resp.status}: {body[:300]!r}")
    if gzip and resp.getheader("Content-Encoding") != "gzip":
        sys.exit("a scrape with Accept-Encoding: gzip was not answered in gzip")
    return len(body)

answer, gz_answer = scrape(False), scrape(True)  # warm-up, not counted
times = {False: [], True: []}
cpu = {False: 0.0, True: 0.0}
for _ in range(n):
    for gzip in (False, True):
        cpu0, t = cpu_seconds(), time.perf_counter()
        scrape(gzip)
        times[gzip].append(time.perf_counter() - t)
        cpu[gzip] += cpu_seconds() - cpu0
median_ms = {k: statistics.median(v) * 1000 for k, v in times.items()}
hwm = status("VmHWM")

print(f"mode: {'lvm.shared_report' if runs == 1 else 'four lvm runs'}")
print(f"answer size: {answer // 1024} KiB (text format), {gz_answer // 1024} KiB with gzip")
print(f"scrapes: {n} plain, {n} gzip")
print(f"median scrape latency: {median_ms[False]:.1f} ms plain, {median_ms[True]:.1f} ms gzip")
bare_name = "four bare acquisitions" if runs == 4 else "one bare acquisition"
print(f"{bare_name} (median): {bare_ms:.1f} ms")
print(f"  scrape / bare = {median_ms[False] / bare_ms:.2f} plain, "
      f"{median_ms[True] / bare_ms:.2f} gzip (target at most 1.5)")
print(f"exporter CPU per scrape (children excluded): {cpu[False] / n * 1000:.1f} ms plain, "
      f"{cpu[True] / n * 1000:.1f} ms gzip")
print(f"peak resident memory (VmHWM): {hwm / 2**20:.1f} MiB")
print(f"  VmHWM / report size = {hwm / report_bytes:.2f} (target at most 3)")
EOF
