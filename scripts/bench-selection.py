#!/usr/bin/env python3
"""What a selection costs beside a full scrape, measured in one run.

One build is started once per case, each with its own query (and the kit-only
case with its own configuration), and the cases are scraped in turn, round by
round, so that the machine's noise falls on all alike. It drives the shared
scrape benchmark (bench.py, whose --query would ask the same of both sides):
its fake lvm, its scrapes, its figures and its SUMMARY lines, and one VS line
per case against the full scrape (ratios case/full).

Cases:
  full   no collect[]
  vg     collect[]=vg
  kit    collect[] pv, vg, lv with every gauge the monitoring kit does not
         read in collect.exclude (docs/monitoring.md's frequent job); the
         list is taken from one scrape of the same fixture before the run

  python3 scripts/bench-selection.py --binary build-release/quorvane \\
      [--bench ../shared/bench] [--fixture large] [--scrapes 10] [--cases full,vg,kit]
"""
import argparse
import os
import re
import sys
import tempfile
import time
import types

# The series the kit's rules and alerts read (docs/monitoring.md).
KIT_SERIES = {
    "pv_pv_info", "pv_pv_missing", "pv_pv_size_bytes", "pv_pv_free",
    "vg_vg_info", "vg_vg_partial", "vg_vg_size_bytes", "vg_vg_free_bytes",
    "lv_lv_info", "lv_lv_size_bytes", "lv_lv_active_locally", "lv_lv_data_percent",
    "lv_lv_metadata_percent", "lv_lv_snap_percent", "lv_lv_snapshot_invalid",
    "lv_lv_sync_percent", "lv_lv_raid_mismatch_count",
}
KIT_QUERY = "collect[]=pv&collect[]=vg&collect[]=lv"
QUERIES = {"full": "", "vg": "collect[]=vg", "kit": KIT_QUERY}

CONFIG = """address: 127.0.0.1
port: {port}
metricsPath: {path}
log:
  level: info
  log_path: {workdir}/exporter.log
"""


def exporter_args(a, query, template):
    return types.SimpleNamespace(path=a.path, query=query, config_template=template)


def kit_exclusions(bench, a, fakebin, workroot):
    """The gauges of pv, vg and lv that the kit does not read, from one scrape."""
    probe = bench.Exporter("probe", a.binary + " --config {config}", fakebin, workroot,
                           exporter_args(a, KIT_QUERY, None), ())
    try:
        probe.start(a.start_timeout)
        res = bench.scrape(probe.port, probe.path, False, a.scrape_timeout)
        if res["status"] != 200:
            raise bench.BenchError("probe answered %d" % res["status"])
        names = set()
        for line in res["body"].split(b"\n"):
            if line and not line.startswith(b"#"):
                names.add(re.split(rb"[{ ]", line, 1)[0].decode())
    finally:
        probe.stop()
    return sorted(n for n in names if re.match(r"(pv|vg|lv)_", n) and n not in KIT_SERIES)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--binary", required=True)
    p.add_argument("--bench", default=os.environ.get("QUORVANE_BENCH", "../shared/bench"),
                   help="folder of bench.py")
    p.add_argument("--fixture", default="large")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--scrapes", type=int, default=10)
    p.add_argument("--warmup", type=int, default=2)
    p.add_argument("--cases", default="full,vg,kit")
    p.add_argument("--path", default="/metrics")
    p.add_argument("--gap", type=float, default=0.25)
    p.add_argument("--idle", type=float, default=1.0)
    p.add_argument("--start-timeout", type=float, default=30.0)
    p.add_argument("--scrape-timeout", type=float, default=300.0)
    a = p.parse_args()
    a.binary = os.path.abspath(a.binary)
    cases = [c for c in a.cases.split(",") if c]
    if not cases or cases[0] != "full" or any(c not in QUERIES for c in cases):
        p.error("--cases: full first, then any of vg, kit")
    sys.path.insert(0, os.path.abspath(a.bench))
    import bench  # noqa: E402  (found only once --bench is known)

    bench.atexit.register(bench.cleanup)
    try:
        fixture = bench.resolve_fixture(a.fixture, a.seed)
        workroot = tempfile.mkdtemp(prefix="quorvane-bench-selection-")
        bench._scratch.append(workroot)
        fakebin = os.path.join(workroot, "bin")
        os.makedirs(fakebin)
        with open(os.path.join(fakebin, "lvm"), "w") as f:
            f.write("#!/bin/bash\nexec cat -- %s\n" % bench.shlex.quote(fixture))
        os.chmod(os.path.join(fakebin, "lvm"), 0o755)
        print("fixture %s: %d bytes" % (fixture, os.path.getsize(fixture)))
        print("date %s; load %s; CPU pressure avg60 %s%%" % (
            time.strftime("%Y-%m-%d %H:%M:%S %z"), " ".join("%.2f" % x for x in os.getloadavg()),
            bench.cpu_pressure()))

        exps = []
        for case in cases:
            template = None
            if case == "kit":
                excluded = kit_exclusions(bench, a, fakebin, workroot)
                template = os.path.join(workroot, "kit.yaml")
                with open(template, "w") as f:
                    f.write(CONFIG + "collect:\n  exclude:\n" + "".join("    - %s\n" % n for n in excluded))
                print("kit: %d gauges excluded" % len(excluded))
            exps.append(bench.Exporter(case, a.binary + " --config {config}", fakebin, workroot,
                                       exporter_args(a, QUERIES[case], template), [e.port for e in exps]))
        for e in exps:
            e.start(a.start_timeout)
        time.sleep(a.idle)
        for e in exps:
            e.settle_idle()
        for _ in range(a.warmup):
            for e in exps:
                time.sleep(a.gap)
                e.one("plain", a.scrape_timeout, record=False)
        for mode in ("plain", "gzip"):
            marks = {e.label: e.cpu_mark() for e in exps}
            for rnd in range(a.scrapes):
                # each case in turn, starting one further every round
                k = rnd % len(exps)
                for e in exps[k:] + exps[:k]:
                    time.sleep(a.gap)
                    e.one(mode, a.scrape_timeout)
            for e in exps:
                c = e.cpu_mark()
                m = marks[e.label]
                e.cpu[mode] = (c[0] - m[0], c[1] - m[1])
        for e in exps:
            e.stop()
        print("end: load %s; CPU pressure avg60 %s%%" % (" ".join("%.2f" % x for x in os.getloadavg()),
                                                          bench.cpu_pressure()))
        figs = [bench.figures(e, a.scrapes) for e in exps]
        for e, f in zip(exps, figs):
            bench.print_exporter(e, f)
        print("")
        for e, f in zip(exps, figs):
            summary = {"label": e.label, "query": e.path, "scrapes": a.scrapes}
            summary.update(f)
            print("SUMMARY " + " ".join("%s=%s" % (k, v) for k, v in summary.items()))
        full = figs[0]
        for e, f in zip(exps[1:], figs[1:]):
            def ratio(key):
                x, y = float(f[key]), float(full[key])
                return "%.2f" % (x / y) if y else "inf"
            print("VS a=%s b=full lat_ratio=%s gz_lat_ratio=%s cpu_self_ratio=%s gz_cpu_self_ratio=%s "
                  "samples_a=%s samples_b=%s"
                  % (e.label, ratio("lat_med_ms"), ratio("gz_lat_med_ms"), ratio("cpu_self_ms"),
                     ratio("gz_cpu_self_ms"), f["samples"], full["samples"]))
        return 0
    except bench.BenchError as err:
        print("bench: %s" % err, file=sys.stderr)
        return 1
    finally:
        bench.cleanup()


if __name__ == "__main__":
    sys.exit(main())
