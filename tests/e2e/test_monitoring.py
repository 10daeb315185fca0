"""The monitoring kit (monitoring/) against a real Prometheus scraping the built
binary: the alerting and recording rules load and fire with the names of their
objects, and every recording rule and dashboard query returns series.

One Prometheus (Debian's package, own port and data folder, scrape and rule
evaluation every second) serves every check. The exporter answers with
tests/fixtures/monitoring/host.json through a fake lvm; the test rewrites the
report as it runs so that the thin pool's data grows and the rules built on a
rate have one.
"""

import glob
import json
import os
import re
import shutil
import subprocess
import threading
import time
import unittest
import urllib.parse
import urllib.request

import harness

MONITORING = os.path.join(harness.SOURCE_DIR, "monitoring")
HOST_REPORT = os.path.join(harness.SOURCE_DIR, "tests", "fixtures", "monitoring", "host.json")
JOB = "quorvane"
DEADLINE = 60.0

# Queries that rightly return nothing for this host, with the reason; each is
# also checked to stay empty, so that the list cannot go stale.
EXPECTED_EMPTY = {
    "lvm_thin_pool:metadata_time_to_full:seconds":
        "the pool's metadata stays at 90 % in this run, and a pool that does not grow has no "
        "time to full",
}


class GrowingReport:
    """Keeps the report the fake lvm prints up to date: the host's report with
    the thin pool's data grown by 0.01 % per second, rewritten every half second
    (the fake lvm itself stays a plain cat, cheap at four runs a scrape)."""

    def __init__(self, path, pool):
        self.path = path
        with open(HOST_REPORT) as f:
            self.lines = f.read().split("\n")
        self.row = next(i for i, line in enumerate(self.lines)
                        if line.lstrip().startswith('{"lv_uuid":"%s"' % pool["lv_uuid"]))
        self.base = pool["data_percent"]
        self.start = time.monotonic()
        self.stop_event = threading.Event()
        self.write()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def write(self):
        grown = 0.01 * (time.monotonic() - self.start) + float(self.base)
        lines = list(self.lines)
        lines[self.row] = lines[self.row].replace(f'"data_percent":"{self.base}"',
                                                  f'"data_percent":"{grown:.2f}"')
        with open(self.path + ".new", "w") as f:
            f.write("\n".join(lines))
        os.replace(self.path + ".new", self.path)

    def run(self):
        while not self.stop_event.wait(0.5):
            self.write()

    def stop(self):
        self.stop_event.set()
        self.thread.join()


def host_objects():
    """The thin pool and the missing PV of the fixture, by the report's own names."""
    with open(HOST_REPORT) as f:
        report = json.load(f)
    pool, missing = None, None
    for section in report["report"]:
        vg_name = section["vg"][0]["vg_name"] if section.get("vg") else ""
        for lv in section.get("lv", []):
            if lv["lv_layout"] == "thin,pool" and lv["lv_active_locally"]:
                pool = dict(lv, vg_name=vg_name)
        for pv in section.get("pv", []):
            if pv["pv_missing"]:
                missing = dict(pv, vg_name=vg_name)
    return pool, missing


def dashboard_queries(instance):
    """Every query of the dashboard, its variables given this run's values: the
    panels' queries, and the selectors the variables take their values from."""
    with open(os.path.join(MONITORING, "quorvane-dashboard.json")) as f:
        dash = json.load(f)

    def substitute(expr):
        expr = expr.replace("$job", JOB).replace("$instance", instance)
        if "$" in expr:
            raise AssertionError(f"unsubstituted variable in {expr!r}")
        return expr

    out = []
    panels = list(dash["panels"])
    while panels:
        panel = panels.pop(0)
        panels.extend(panel.get("panels", []))
        for target in panel.get("targets", []):
            name = f"panel {panel['title']!r} query {target['refId']}"
            out.append((name, substitute(target["expr"]), None))
    for var in dash["templating"]["list"]:
        if var["type"] != "query":
            continue
        query = var["query"]["query"] if isinstance(var["query"], dict) else var["query"]
        m = re.fullmatch(r"label_values\((.+),\s*(\w+)\)", query)
        if not m:
            raise AssertionError(f"variable {var['name']}: unexpected query {query!r}")
        out.append((f"variable ${var['name']}", substitute(m.group(1)), m.group(2)))
    return out


def expected_empty(expr):
    return next((reason for name, reason in EXPECTED_EMPTY.items()
                 if re.fullmatch(re.escape(name) + r"(\{[^}]*\})?", expr)), None)


class Prometheus:
    """One Prometheus server on its own port and data folder."""

    def __init__(self, tmp, rule_files, target, scrape_configs=None):
        self.tmp = tmp
        self.port = harness.free_port()
        self.config = os.path.join(tmp, "prometheus.yml")
        # JSON is YAML too.
        with open(self.config, "w") as f:
            json.dump({
                "global": {"scrape_interval": "1s", "scrape_timeout": "1s",
                           "evaluation_interval": "1s"},
                "rule_files": rule_files,
                "scrape_configs": scrape_configs or [
                    {"job_name": JOB, "static_configs": [{"targets": [target]}]}],
            }, f)
        self.log_path = os.path.join(tmp, "prometheus.log")
        self.proc = None

    def start(self):
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            [shutil.which("prometheus") or "prometheus", f"--config.file={self.config}",
             f"--storage.tsdb.path={os.path.join(self.tmp, 'data')}",
             f"--web.listen-address=127.0.0.1:{self.port}", "--log.level=warn"],
            stdout=self._log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

        def ready():
            if self.proc.poll() is not None:
                raise AssertionError(f"prometheus exited with {self.proc.returncode}:\n{self.log()}")
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/-/ready", timeout=1) as r:
                    return r.status == 200
            except OSError:
                return False

        if not harness.wait_until(ready, timeout=30, interval=0.1):
            raise AssertionError("prometheus did not get ready:\n" + self.log())
        return self

    def api(self, path, **params):
        url = f"http://127.0.0.1:{self.port}/api/v1/{path}"
        if params:
            url += "?" + urllib.parse.urlencode(params)
        with urllib.request.urlopen(url, timeout=10) as r:
            body = json.load(r)
        if body.get("status") != "success":
            raise AssertionError(f"{path} {params}: {body}")
        return body["data"]

    def query(self, expr):
        return self.api("query", query=expr)["result"]

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if getattr(self, "_log", None):
            self._log.close()


class MonitoringKit(harness.ServiceTest):
    def setUp(self):
        super().setUp()
        self.prom = self.report = None
        try:
            self.pool, self.missing = host_objects()
            self.report = GrowingReport(os.path.join(self.tmp, "report.json"), self.pool)
            self.exporter = self.service(fake_lvm=harness.report_lvm(self.report.path)).start()
            self.instance = f"127.0.0.1:{self.exporter.port}"
            rules = sorted(glob.glob(os.path.join(MONITORING, "*.yml")))
            self.prom = Prometheus(self.tmp, rules, self.instance)
            self.prom.start()
        except BaseException:
            # unittest skips tearDown when setUp fails.
            self.tearDown()
            raise

    def tearDown(self):
        # Before the base class removes the directory both of them write in.
        if self.prom:
            self.prom.stop()
        if self.report:
            self.report.stop()
        super().tearDown()

    def find_alert(self, alerts, name, **labels):
        return [a for a in alerts if a["labels"].get("alertname") == name
                and all(a["labels"].get(k) == v for k, v in labels.items())]

    def test_rules_and_dashboard_on_a_real_scrape(self):
        # Every rule file loaded.
        groups = self.prom.api("rules")["groups"]
        loaded = {g["file"] for g in groups}
        self.assertEqual(loaded, set(glob.glob(os.path.join(MONITORING, "*.yml"))))

        queries = [(f"{os.path.basename(g['file'])}: record {r['name']}", r["name"], None)
                   for g in groups for r in g["rules"] if r["type"] == "recording"]
        queries += dashboard_queries(self.instance)
        # On a busy machine a scrape can miss its 1 s timeout, and a failed scrape
        # marks every series stale at once: a query counts as answered once it
        # returned series in any round, and the alert once it was listed.
        answered = {}
        metadata, missing_pv, growing, alerts = [], [], [], []
        deadline = time.monotonic() + DEADLINE
        while True:
            alerts = self.prom.api("alerts")["alerts"]
            metadata = metadata or self.find_alert(
                alerts, "LvmThinPoolMetadataUsageHigh",
                vg_name=self.pool["vg_name"], lv_name=self.pool["lv_name"])
            missing_pv = missing_pv or self.find_alert(
                alerts, "LvmPhysicalVolumeMissing",
                pv_uuid=self.missing["pv_uuid"], vg_name=self.missing["vg_name"])
            growing = growing or self.find_alert(
                alerts, "LvmThinPoolDataFullIn24h",
                vg_name=self.pool["vg_name"], lv_name=self.pool["lv_name"])
            for name, expr, _ in queries:
                result = self.prom.query(expr)
                if result or name not in answered:
                    answered[name] = result
            empty = [(name, expr) for name, expr, _ in queries
                     if not answered[name] and not expected_empty(expr)]
            if (metadata and missing_pv and growing and not empty) or time.monotonic() > deadline:
                break
            time.sleep(1)

        self.assertTrue(self.exporter.lvm_calls(),
                        "the exporter never ran lvm:\n" + self.exporter.stderr())

        # The thin pool at 90 % metadata: the warning, named, and not the critical.
        self.assertEqual(len(metadata), 1, f"no metadata alert for the pool within {DEADLINE} s; "
                                           f"alerts: {json.dumps(alerts, indent=1)}")
        alert = metadata[0]
        self.assertIn(alert["state"], ("pending", "firing"))
        self.assertEqual(alert["labels"]["severity"], "warning")
        self.assertEqual(alert["labels"]["instance"], self.instance)
        self.assertEqual(float(alert["value"]), 0.9)
        self.assertIn(f"{self.pool['vg_name']}/{self.pool['lv_name']}", alert["annotations"]["summary"])
        self.assertEqual(self.find_alert(alerts, "LvmThinPoolMetadataUsageCritical"), [])
        # The missing PV of the partial VG, named by its VG.
        self.assertTrue(missing_pv, f"no alert for the missing PV; alerts: {json.dumps(alerts, indent=1)}")
        # The pool's data grows 36 % an hour: full within a day.
        self.assertTrue(growing, f"no prediction for the growing pool; alerts: {json.dumps(alerts, indent=1)}")

        self.assertEqual(empty, [], "queries with no series for the fixture")
        for name, expr, label in queries:
            with self.subTest(query=name):
                result = answered[name]
                reason = expected_empty(expr)
                if reason:
                    self.assertEqual(result, [], f"listed as empty ({reason}), but returns series")
                elif label:
                    self.assertTrue(all(s["metric"].get(label) for s in result),
                                    f"{expr}: series without {label}")

        # No rule failed to evaluate.
        bad = [(r["name"], r.get("lastError")) for g in self.prom.api("rules")["groups"]
               for r in g["rules"] if r.get("health") != "ok"]
        self.assertEqual(bad, [])


# The series monitoring/ reads, by name: what a frequent job of a large host
# keeps (the docs' split-jobs example uses the same list).
KIT_SERIES = ("pv_pv_info|pv_pv_missing|pv_pv_size_bytes|pv_pv_free|"
              "vg_vg_info|vg_vg_partial|vg_vg_size_bytes|vg_vg_free_bytes|"
              "lv_lv_info|lv_lv_size_bytes|lv_lv_active_locally|lv_lv_data_percent|"
              "lv_lv_metadata_percent|lv_lv_snap_percent|lv_lv_snapshot_invalid|"
              "lv_lv_sync_percent|lv_lv_raid_mismatch_count|quorvane_.*")


class SplitJobs(harness.ServiceTest):
    """One exporter scraped as a large host is: a frequent job of the families
    and series the kit reads, and a slow job of the rest, through collect[]."""

    def setUp(self):
        super().setUp()
        self.prom = None
        try:
            self.pool, self.missing = host_objects()
            self.exporter = self.service(fake_lvm=harness.report_lvm(HOST_REPORT)).start()
            self.instance = f"127.0.0.1:{self.exporter.port}"
            targets = [{"targets": [self.instance]}]
            rules = sorted(glob.glob(os.path.join(MONITORING, "*.yml")))
            self.prom = Prometheus(self.tmp, rules, self.instance, scrape_configs=[
                {"job_name": JOB, "scrape_interval": "2s", "scrape_timeout": "2s",
                 "static_configs": targets,
                 "params": {"collect[]": ["pv", "vg", "lv"]},
                 "metric_relabel_configs": [{"source_labels": ["__name__"],
                                             "regex": KIT_SERIES, "action": "keep"}]},
                {"job_name": JOB + "-slow", "scrape_interval": "3s", "scrape_timeout": "3s",
                 "static_configs": targets,
                 "params": {"collect[]": ["pv", "vg", "lv", "pvseg"]},
                 "metric_relabel_configs": [{"source_labels": ["__name__"],
                                             "regex": KIT_SERIES, "action": "drop"}]},
            ])
            self.prom.start()
        except BaseException:
            self.tearDown()
            raise

    def tearDown(self):
        if self.prom:
            self.prom.stop()
        super().tearDown()

    def test_every_rule_and_alert_works_on_split_jobs(self):
        groups = self.prom.api("rules")["groups"]
        records = [r["name"] for g in groups for r in g["rules"] if r["type"] == "recording"]
        want_alerts = {
            "LvmThinPoolMetadataUsageHigh": dict(vg_name=self.pool["vg_name"],
                                                 lv_name=self.pool["lv_name"]),
            "LvmThinPoolOvercommitted": dict(vg_name=self.pool["vg_name"],
                                             lv_name=self.pool["lv_name"]),
            "LvmPhysicalVolumeMissing": dict(pv_uuid=self.missing["pv_uuid"],
                                             vg_name=self.missing["vg_name"]),
        }
        # The report does not change here: rules that need growth stay empty.
        empty_ok = {"lvm_thin_pool:data_time_to_full:seconds",
                    "lvm_thin_pool:metadata_time_to_full:seconds"}
        answered, seen = {}, {}
        deadline = time.monotonic() + DEADLINE
        while True:
            alerts = self.prom.api("alerts")["alerts"]
            for name, labels in want_alerts.items():
                found = [a for a in alerts if a["labels"].get("alertname") == name
                         and a["labels"].get("instance") == self.instance
                         and all(a["labels"].get(k) == v for k, v in labels.items())]
                seen[name] = seen.get(name) or found
            for name in records:
                answered[name] = answered.get(name) or self.prom.query(name)
            slow = self.prom.query(f'pvseg_pvseg_size_bytes{{job="{JOB}-slow"}}')
            missing = [n for n in records if not answered[n] and n not in empty_ok]
            if (all(seen.values()) and not missing and slow) or time.monotonic() > deadline:
                break
            time.sleep(1)
        self.assertEqual([n for n, a in seen.items() if not a], [], f"alerts: {alerts}")
        self.assertEqual(missing, [], "recording rules without series on split jobs")
        self.assertTrue(slow, "the slow job brought no PV segments")
        for name in records:
            for series in answered[name]:
                self.assertEqual(series["metric"].get("job"), JOB, name)
        overcommit = answered["lvm_thin_pool:overcommit:ratio"]
        # 100 MiB and 12 MiB of thin LVs over a 16 MiB pool.
        self.assertEqual([round(float(s["value"][1]), 3) for s in overcommit], [7.0])
        # The frequent job holds only the kit's series, the slow one the rest.
        frequent = self.prom.query(f'count({{job="{JOB}", __name__=~"lv_.*"}}) by (__name__)')
        self.assertLessEqual({s["metric"]["__name__"] for s in frequent},
                             set(KIT_SERIES.split("|")))
        self.assertFalse(self.prom.query(f'pvseg_pvseg_size_bytes{{job="{JOB}"}}'))
        bad = [(r["name"], r.get("lastError")) for g in self.prom.api("rules")["groups"]
               for r in g["rules"] if r.get("health") != "ok"]
        self.assertEqual(bad, [])


if __name__ == "__main__":
    unittest.main()
