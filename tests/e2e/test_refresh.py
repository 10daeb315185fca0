"""The refresh mode (lvm.refresh_interval above 0): lvm runs on the service's
own schedule, scrapes answer from the last report, its families' forms cached
and the own series appended per scrape."""

import gzip
import os
import re
import shlex
import shutil
import signal
import subprocess
import textwrap
import threading
import time
import unittest
import zlib

import harness
from harness import ServiceTest, wait_until
from prom import start_prometheus

PROMTOOL = shutil.which("promtool")
ZSTD = shutil.which("zstd")
PROTOBUF = ("application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
            "encoding=delimited")


def refresh_config(interval, timeout=None):
    text = f"lvm:\n  refresh_interval: {interval}\n"
    if timeout:
        text += f"  timeout: {timeout}\n"
    return text


def hanging_lvm(flag, pids):
    """A fake lvm that notes each call and its pid; while `flag` exists it
    hangs ignoring SIGTERM, else prints the small report. A call that finds an
    earlier one still running notes OVERLAP."""
    return f"""#!/bin/bash
echo "$*" >> "$QUORVANE_LVM_CALLS"
if [ -f {shlex.quote(pids)} ]; then
  while read -r pid; do
    if [ -d /proc/$pid ] && ! grep -q '^State:.*Z' /proc/$pid/status 2>/dev/null; then
      echo OVERLAP >> "$QUORVANE_LVM_CALLS"
    fi
  done < {shlex.quote(pids)}
fi
echo $$ >> {shlex.quote(pids)}
if [ -e {shlex.quote(flag)} ]; then
  trap '' TERM
  while :; do sleep 0.05; done
fi
cat {shlex.quote(harness.SMALL_REPORT)}
"""


def sample(body, name):
    """The value of the one sample named `name` (with labels) in a text body."""
    m = re.search(rb"^" + re.escape(name.encode()) + rb" (\S+)$", body, re.M)
    if not m:
        raise AssertionError(f"no sample {name} in the answer")
    return float(m.group(1))


def delimited_families(body):
    """The names of the length-delimited MetricFamily messages of `body`,
    in order; fails on a body that does not split into whole messages."""
    names, at = [], 0
    while at < len(body):
        size, shift = 0, 0
        while True:
            byte = body[at]
            at += 1
            size |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                break
        message = body[at:at + size]
        if len(message) != size:
            raise AssertionError("a message is cut short")
        at += size
        # Field 1 (name), wire type 2: the first field the encoder writes.
        if message[0] != 0x0A:
            raise AssertionError("a message does not begin with its name")
        length = message[1]
        names.append(message[2:2 + length].decode())
    return names


def split_gzip(body):
    """The gzip members of `body`, each decompressed."""
    members = []
    while body:
        d = zlib.decompressobj(16 + zlib.MAX_WBITS)
        members.append(d.decompress(body))
        if not d.eof:
            raise AssertionError("a gzip member is cut short")
        body = d.unused_data
    return members


def families(text):
    return sorted(set(re.findall(rb"^# TYPE (\S+)", text, re.M)))


class RefreshTest(ServiceTest):

    def test_two_scrapers_share_the_runs_of_the_refresh_interval(self):
        svc = self.service(config=refresh_config("2s")).start()
        answers, lock = [], threading.Lock()

        def scraper():
            for _ in range(20):
                started = time.monotonic()
                status, _, body = svc.get("/metrics")
                with lock:
                    answers.append((status, body))
                time.sleep(max(0.0, 0.5 - (time.monotonic() - started)))

        threads = [threading.Thread(target=scraper) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        runs = [c for c in svc.lvm_calls() if c.startswith("fullreport")]
        self.assertEqual(len(answers), 40)
        self.assertEqual([s for s, _ in answers if s != 200], [])
        # The scrapers took at least 10 s: five more runs, the first one and
        # one maybe under way.
        self.assertLessEqual(len(runs), 10 / 2 + 2, runs)
        self.assertGreaterEqual(len(runs), 2)
        for _, body in answers:
            age = sample(body, "quorvane_report_age_seconds")
            run = sample(body, 'quorvane_collect_duration_seconds{family="lv"}')
            # Interval plus the run's time; a little more for the next run's
            # start on a loaded two-core machine.
            self.assertLessEqual(age, 2 + run + 0.5, body[-2000:])
            self.assertGreaterEqual(age, 0)
        # The collection's plain-log line is written once per run, not per
        # scrape.
        svc.stop()
        collects = svc.stderr().count("run here Collect")
        self.assertGreaterEqual(collects, len(runs) - 1)
        self.assertLessEqual(collects, len(runs))

    def test_answers_are_the_default_modes_read_whole_in_every_form(self):
        default = self.service().start()
        refresh = self.service(config=refresh_config("1h")).start()
        _, _, plain = default.get("/metrics")
        status, headers, body = refresh.get("/metrics")
        self.assertEqual(status, 200)
        # The same families and samples; the own series come last.
        mask = lambda text: sorted(harness.steady(text).splitlines())
        self.assertEqual(mask(body), mask(plain))
        self.assertTrue(body.rstrip().endswith(b"quorvane_report_age_seconds " +
                                               body.rsplit(b" ", 1)[1].rstrip()))
        last_lvm = max(m.start() for m in re.finditer(rb"^(lv|pv|vg|pvseg)_", body, re.M))
        first_own = min(m.start() for m in re.finditer(rb"^# HELP quorvane_", body, re.M))
        self.assertLess(last_lvm, first_own)
        if PROMTOOL:
            check = subprocess.run([PROMTOOL, "check", "metrics"], input=body,
                                   capture_output=True)
            self.assertIn(check.returncode, (0, 3), check.stderr.decode())
            self.assertNotIn(b"error", check.stdout + check.stderr)

        # gzip: the cached member, the same bytes every scrape, then the own
        # series in a member of their own; Python's reader takes both.
        _, headers, gz1 = refresh.get("/metrics", {"Accept-Encoding": "gzip"})
        _, _, gz2 = refresh.get("/metrics", {"Accept-Encoding": "gzip"})
        self.assertEqual(headers.get("content-encoding"), "gzip")
        self.assertEqual(mask(gzip.decompress(gz1)), mask(plain))
        first, second = split_gzip(gz1)
        d = zlib.decompressobj(16 + zlib.MAX_WBITS)
        d.decompress(gz1)
        cached = gz1[:len(gz1) - len(d.unused_data)]
        self.assertTrue(gz2.startswith(cached))
        self.assertNotIn(b"quorvane_", first)
        self.assertEqual({f for f in families(second)},
                         {f for f in families(plain) if f.startswith(b"quorvane_")})

        if ZSTD:
            _, headers, zs = refresh.get("/metrics", {"Accept-Encoding": "zstd"})
            self.assertEqual(headers.get("content-encoding"), "zstd")
            text = subprocess.run([ZSTD, "-dc"], input=zs, capture_output=True,
                                  check=True).stdout
            self.assertEqual(mask(text), mask(plain))

        # Protobuf: more delimited messages after the cached ones.
        for encoding in ("identity", "gzip"):
            with self.subTest(protobuf=encoding):
                _, headers, pb = refresh.get(
                    "/metrics", {"Accept": PROTOBUF, "Accept-Encoding": encoding})
                self.assertIn("encoding=delimited", headers.get("content-type"))
                if encoding == "gzip":
                    pb = gzip.decompress(pb)
                names = delimited_families(pb)
                self.assertEqual(sorted(n.encode() for n in names), families(plain))
                own = [n.startswith("quorvane_") for n in names]
                self.assertEqual(own, sorted(own), "the own series come last")

    def test_a_hung_lvm_fails_scrapes_within_the_timeout_and_recovers(self):
        flag = os.path.join(self.tmp, "hang")
        pids = os.path.join(self.tmp, "pids")
        open(flag, "w").close()
        svc = self.service(config=refresh_config("1s", "2s"),
                           fake_lvm=hanging_lvm(flag, pids)).start()
        # Before the first run ends a scrape waits for it up to its deadline.
        started = time.monotonic()
        status, _, body = svc.get("/metrics")
        self.assertEqual(status, 500)
        self.assertIn(b"did not finish within 2s", body)
        self.assertLess(time.monotonic() - started, 2 + 3)
        # Once the run has timed out, scrapes get its cause at once.
        self.assertTrue(wait_until(
            lambda: b"Error get JSON: lvm fullreport did not finish within 2s"
            in svc.get("/metrics")[2], timeout=60))
        started = time.monotonic()
        status, _, body = svc.get("/metrics")
        self.assertEqual(status, 500)
        self.assertIn(b"Error get JSON: lvm fullreport did not finish within 2s", body)
        self.assertLess(time.monotonic() - started, 2)
        # The next runs hang too, one after the other.
        self.assertTrue(wait_until(
            lambda: sum(c.startswith("fullreport") for c in svc.lvm_calls()) >= 3,
            timeout=60))
        os.unlink(flag)
        self.assertTrue(wait_until(lambda: svc.get("/metrics")[0] == 200, timeout=60))
        status, _, body = svc.get("/metrics")
        self.assertEqual(status, 200)
        # Served from the first good run.
        self.assertEqual(sample(body, 'quorvane_lvm_runs_total{result="success"}'), 1)
        self.assertGreaterEqual(
            sample(body, 'quorvane_lvm_runs_total{result="failure"}'), 3)
        self.assertNotIn("OVERLAP", svc.lvm_calls())
        # One log line per failed run, not one per scrape.
        svc.stop()
        failures = svc.stderr().count(
            "Error get JSON: lvm fullreport did not finish within 2s")
        hung = sum(c.startswith("fullreport") for c in svc.lvm_calls()) - 1
        self.assertLessEqual(failures, hung)

    def test_sigterm_stops_a_hung_run_and_leaves_no_report_file(self):
        flag = os.path.join(self.tmp, "hang")
        pids = os.path.join(self.tmp, "pids")
        open(flag, "w").close()
        svc = self.service(config=refresh_config("30s", "1h"),
                           fake_lvm=hanging_lvm(flag, pids)).start()
        self.assertTrue(wait_until(lambda: os.path.exists(pids), timeout=60))
        with open(pids) as f:
            pid = int(f.read().split()[0])
        reports = svc.env["TMPDIR"]
        self.assertNotEqual(os.listdir(reports), [])
        svc.signal(signal.SIGTERM)
        self.assertEqual(svc.wait(timeout=30), 0, svc.stderr())
        self.assertEqual(os.listdir(reports), [])
        self.assertFalse(os.path.exists(f"/proc/{pid}")
                         and "Z" not in open(f"/proc/{pid}/status").read().split(
                             "State:")[1][:4])


class RefreshPrometheusTest(ServiceTest):
    """The real Prometheus reads the cached part and the appended own series,
    as text and as protobuf (which it asks for with native histograms on)."""

    def test_prometheus_reads_both_parts(self):
        svc = self.service(config=refresh_config("1h")).start()
        _, _, plain = svc.get("/metrics")
        samples = sum(1 for line in plain.splitlines() if line and not line.startswith(b"#"))
        scrape = textwrap.dedent(f"""\
            global:
              scrape_interval: 1s
              scrape_timeout: 1s
            scrape_configs:
              - job_name: quorvane
                static_configs:
                  - targets: ["127.0.0.1:{svc.port}"]
            """)
        for features in ((), ("native-histograms",)):
            with self.subTest(features=features or "text"):
                folder = os.path.join(self.tmp, "-".join(features) or "text")
                os.makedirs(folder)
                prom = start_prometheus(scrape, tmp=folder, features=features)
                self.addCleanup(prom.stop)
                self.assertTrue(prom.wait_for('up{job="quorvane"} == 1', timeout=60),
                                "no successful scrape:\n" + prom.log())
                for series in ("vg_vg_size_bytes", "lv_lv_info", "quorvane_build_info",
                               "quorvane_report_age_seconds",
                               'quorvane_lvm_runs_total{result="success"}'):
                    self.assertTrue(prom.query(f"last_over_time({series}[5m])"), series)
                runs = prom.query('last_over_time(quorvane_lvm_runs_total{result="success"}[5m])')
                self.assertEqual(float(runs[0]["value"][1]), 1)
                scraped = prom.query('max_over_time(scrape_samples_scraped{job="quorvane"}[5m])')
                self.assertEqual(int(float(scraped[0]["value"][1])), samples)

if __name__ == "__main__":
    unittest.main()
