"""lvm as the field sees it: hung, slow, flooding or huge. The scrape's deadline
(configured or from Prometheus' timeout header), a client that hangs up,
scrapes piling up behind one run, bounded memory, lvm's own words in the 500,
and the shared report. The `lvm` here is a fake first on PATH."""

import gzip
import http.client
import os
import socket
import subprocess
import threading
import time
import unittest
import uuid

from harness import (CANNED_LVM, SMALL_REPORT, ServiceTest, report_lvm, steady,
                     wait_until, write_many_lv_report)

TIMEOUT_HEADER = "X-Prometheus-Scrape-Timeout-Seconds"


def processes(needle):
    """Pids of live processes whose command line holds `needle`."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
            with open(f"/proc/{pid}/stat") as f:
                if f.read().split(")")[-1].split()[0] == "Z":
                    cmdline = "<zombie> " + cmdline
        except OSError:
            continue
        if needle in cmdline:
            found.append(int(pid))
    return found


def proc_status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def children(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return f.read().split()


class LvmInTheField(ServiceTest):

    def hung_lvm(self):
        """A fake lvm that notes its run and never ends; its sleep carries a
        marker of its own."""
        self.marker = f"qvhung-{uuid.uuid4().hex}"
        return ('#!/bin/bash\necho "$*" >> "$QUORVANE_LVM_CALLS"\n'
                f"exec -a {self.marker} sleep 600\n")

    def timed_get(self, svc, headers=None):
        started = time.monotonic()
        status, _, body = svc.get("/metrics", headers)
        return status, body.decode(), time.monotonic() - started

    def assert_clean(self, svc):
        """No lvm left alive, nothing left in TMPDIR."""
        self.assertTrue(wait_until(lambda: not processes(self.marker), timeout=5),
                        "the hung lvm outlived every waiting scrape")
        # The run is reaped before its report file is removed: allow for that.
        wait_until(lambda: not os.listdir(svc.env["TMPDIR"]), timeout=5)
        self.assertEqual(os.listdir(svc.env["TMPDIR"]), [])

    def test_deadline_from_the_key_and_the_header(self):
        svc = self.service(fake_lvm=self.hung_lvm(),
                           config="lvm:\n  timeout: 1s\n").start()
        cases = [
            ("no header", None, "1s", 1.0),
            ("header above the key", "5", "1s", 1.0),
            ("header below the key", "1.2", "700ms", 0.7),
            ("header that is no number", "soon", "1s", 1.0),
            ("header of at most half a second", "0.5", "1s", 1.0),
        ]
        for name, header, shown, seconds in cases:
            with self.subTest(name):
                headers = {TIMEOUT_HEADER: header} if header else None
                status, text, took = self.timed_get(svc, headers)
                self.assertEqual(status, 500, text)
                self.assertEqual(
                    text, "An error has occurred while serving metrics:\n\n"
                    f"lvm fullreport did not finish within {shown}\n")
                self.assertGreaterEqual(took, seconds - 0.05)
                # Slack for a loaded machine, below the next case's deadline
                # and far below the 5 s a header above the key would give.
                self.assertLess(took, seconds + 3)
                self.assert_clean(svc)
        self.assertIsNone(svc.proc.poll())

    def test_a_client_that_hangs_up_ends_its_wait_and_the_run(self):
        svc = self.service(fake_lvm=self.hung_lvm()).start()
        with socket.create_connection(("127.0.0.1", svc.port)) as s:
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertTrue(wait_until(lambda: processes(self.marker)))
            self.assertEqual(len(os.listdir(svc.env["TMPDIR"])), 1)
        # The default deadline is 30 s: only the hang-up can end it this soon.
        started = time.monotonic()
        self.assert_clean(svc)
        self.assertLess(time.monotonic() - started, 3)
        # The killed run's processes come back to the service (its subreaper)
        # and are reaped by it a moment after they die.
        self.assertTrue(wait_until(lambda: children(svc.proc.pid) == [], timeout=5),
                        children(svc.proc.pid))

    def test_scrapes_piling_up_behind_a_hung_lvm(self):
        svc = self.service(fake_lvm=self.hung_lvm()).start()
        pid = svc.proc.pid
        time.sleep(0.2)
        threads_before, fds_before = proc_status(pid, "Threads"), open_fds(pid)
        results, alive, stop = [], [], threading.Event()

        def sample():
            while not stop.is_set():
                alive.append(len(processes(self.marker)))
                time.sleep(0.05)

        def scrape(i):
            # Staggered, so that some join a run others started.
            time.sleep(i * 0.05)
            results.append(self.timed_get(svc, {TIMEOUT_HEADER: "1.5"}))

        sampler = threading.Thread(target=sample)
        sampler.start()
        clients = [threading.Thread(target=scrape, args=(i,)) for i in range(20)]
        for c in clients:
            c.start()
        for c in clients:
            c.join()
        stop.set()
        sampler.join()
        self.assertEqual(len(results), 20)
        for status, text, took in results:
            self.assertEqual(status, 500, text)
            self.assertIn("did not finish within 1s", text)
            # At the run's 1 s deadline, not the 30 s default; slack for a
            # loaded machine.
            self.assertLess(took, 5)
        self.assertLessEqual(max(alive), 1, "more than one lvm run at once")
        self.assertEqual(len(svc.lvm_calls()), 1, "every scrape joined the one run")
        self.assert_clean(svc)
        self.assertEqual(children(pid), [])
        self.assertEqual(open_fds(pid), fds_before)
        # Request threads end after their pool's idle time (10 s).
        self.assertTrue(
            wait_until(lambda: proc_status(pid, "Threads") <= threads_before, timeout=15),
            f"{proc_status(pid, 'Threads')} threads, {threads_before} before")

    def test_concurrent_scrapes_share_one_gathering(self):
        for shared, runs in ((False, 4), (True, 1)):
            with self.subTest(shared_report=shared):
                slow = CANNED_LVM.replace("cat ", "sleep 0.3; cat ")
                svc = self.service(
                    fake_lvm=slow,
                    config=f"lvm:\n  shared_report: {str(shared).lower()}\n").start()
                results = []

                def scrape(gzip):
                    headers = {"Accept-Encoding": "gzip"} if gzip else {}
                    status, headers, body = svc.get("/metrics", headers)
                    results.append((status, headers.get("content-encoding"), body))

                clients = [threading.Thread(target=scrape, args=(i % 2 == 0,))
                           for i in range(20)]
                for c in clients:
                    c.start()
                for c in clients:
                    c.join()
                self.assertEqual(len(svc.lvm_calls()), runs)
                plain = [b for s, e, b in results if e is None]
                zipped = [b for s, e, b in results if e == "gzip"]
                self.assertEqual([s for s, _, _ in results], [200] * 20)
                self.assertEqual(len(plain), 10)
                self.assertEqual(len(zipped), 10)
                self.assertEqual(len(set(plain)), 1)
                import gzip as gz
                self.assertEqual({gz.decompress(b) for b in zipped}, set(plain))
                svc.stop()

    def test_piled_up_scrapes_of_every_form_answer_as_lone_ones(self):
        # Large enough to go chunked, in several pieces; slow enough that
        # every scrape below waits for the same run.
        report = os.path.join(self.tmp, "many.json")
        write_many_lv_report(report, 300)
        svc = self.service(
            fake_lvm=report_lvm(report).replace("cat ", "sleep 0.5; cat "),
            config="lvm:\n  shared_report: true\n").start()
        protobuf = ("application/vnd.google.protobuf; "
                    "proto=io.prometheus.client.MetricFamily; encoding=delimited")
        forms = {
            "text": {},
            "text, gzip": {"Accept-Encoding": "gzip"},
            "text, zstd": {"Accept-Encoding": "zstd"},
            "protobuf": {"Accept": protobuf},
            "protobuf, gzip": {"Accept": protobuf, "Accept-Encoding": "gzip"},
        }

        def decoded(headers, body):
            encoding = headers.get("content-encoding")
            if encoding == "gzip":
                return gzip.decompress(body)
            if encoding == "zstd":
                return subprocess.run(["zstd", "-dc"], input=body,
                                      capture_output=True, check=True).stdout
            return body

        lone = {name: svc.get("/metrics", h) for name, h in forms.items()}
        for name, (status, headers, body) in lone.items():
            self.assertEqual(status, 200, name)
        self.assertGreater(len(lone["text"][2]), 1024 * 1024)
        runs = len(svc.lvm_calls())

        results = {}
        lock = threading.Lock()

        def scrape(key, method, headers):
            got = svc.request(method, "/metrics", headers)
            with lock:
                results[key] = got

        def leave_early():
            # Reads a little of its answer, then hangs up.
            conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=30)
            conn.request("GET", "/metrics")
            conn.getresponse().read(1000)
            conn.close()

        clients = [threading.Thread(target=scrape, args=((name, i), "GET", h))
                   for name, h in forms.items() for i in range(3)]
        clients += [threading.Thread(target=scrape, args=(("head", i), "HEAD", {}))
                    for i in range(2)]
        clients += [threading.Thread(target=leave_early) for _ in range(2)]
        for c in clients:
            c.start()
        for c in clients:
            c.join()
        self.assertEqual(len(svc.lvm_calls()), runs + 1,
                         f"not one shared run: {svc.lvm_calls()}")

        text = None
        for name in forms:
            with self.subTest(form=name):
                bodies = {results[(name, i)][2] for i in range(3)}
                self.assertEqual([results[(name, i)][0] for i in range(3)], [200] * 3)
                self.assertEqual(len(bodies), 1, "sharers of one form differ")
                body = bodies.pop()
                headers = results[(name, 0)][1]
                lone_headers = lone[name][1]
                for field in ("content-type", "content-encoding"):
                    self.assertEqual(headers.get(field), lone_headers.get(field))
                plain = decoded(headers, body)
                lone_plain = decoded(lone_headers, lone[name][2])
                if name.startswith("text"):
                    # Only the collection durations differ between runs.
                    self.assertEqual(steady(plain), steady(lone_plain))
                    text = text or plain
                    self.assertEqual(plain, text, "forms of one run differ")
                else:
                    # Durations are fixed-width doubles here.
                    self.assertEqual(len(plain), len(lone_plain))
        self.assertEqual(decoded({}, results[("protobuf", 0)][2]),
                         decoded({"content-encoding": "gzip"},
                                 results[("protobuf, gzip", 0)][2]))
        for i in range(2):
            status, headers, body = results[("head", i)]
            self.assertEqual((status, body), (200, b""))
            self.assertEqual(headers.get("content-type"), lone["text"][1]["content-type"])
        # The service goes on answering after the hang-ups.
        self.assertEqual(svc.get("/metrics")[0], 200)

    def test_shared_report_answers_as_four_runs_do(self):
        bodies = {}
        for shared, runs in ((False, 4), (True, 1)):
            svc = self.service(
                config=f"lvm:\n  shared_report: {'yes' if shared else 'no'}\n").start()
            status, _, body = svc.get("/metrics")
            self.assertEqual(status, 200)
            self.assertEqual(len(svc.lvm_calls()), runs)
            self.assertEqual(svc.stderr().count("run here Collect"), 1)
            bodies[shared] = body
            svc.stop()
        self.assertEqual(steady(bodies[True]), steady(bodies[False]))

    def test_a_failed_run_fails_the_scrape_once_with_lvms_words(self):
        for shared in (False, True):
            with self.subTest(shared_report=shared):
                lvm = ('#!/bin/bash\necho "$*" >> "$QUORVANE_LVM_CALLS"\nsleep 0.3\n'
                       # 50 MB of noise first: only the last 4 KiB are kept.
                       "head -c 50000000 /dev/zero | tr '\\0' x >&2\n"
                       "printf '\\n  WARNING: noise\\n\\n' >&2\n"
                       "echo '  Volume group \"vg0\" not found  ' >&2\nexit 5\n")
                svc = self.service(
                    fake_lvm=lvm,
                    config=f"lvm:\n  shared_report: {str(shared).lower()}\n").start()
                results = []
                clients = [threading.Thread(
                    target=lambda: results.append(self.timed_get(svc)))
                    for _ in range(5)]
                for c in clients:
                    c.start()
                for c in clients:
                    c.join()
                message = 'exit status 5: WARNING: noise / Volume group "vg0" not found'
                for status, text, _ in results:
                    self.assertEqual(status, 500, text)
                    self.assertEqual(
                        text, "An error has occurred while serving metrics:\n\n"
                        f"Error get JSON: lvm fullreport: {message}\n")
                self.assertEqual(len(svc.lvm_calls()), 1)
                err = svc.stderr()
                self.assertEqual(err.count(f"cmd.Run() failed with {message}\n"), 1)
                self.assertEqual(err.count("Error get JSON:"), 1)
                self.assertLess(proc_status(svc.proc.pid, "VmHWM"), 60 * 1024)
                self.assertEqual(os.listdir(svc.env["TMPDIR"]), [])
                svc.stop()

    def test_a_report_larger_than_the_limit_is_never_read_whole(self):
        big = ('#!/bin/bash\necho "$*" >> "$QUORVANE_LVM_CALLS"\n'
               "head -c 200000000 /dev/zero | tr '\\0' ' '\n")
        svc = self.service(fake_lvm=big,
                           config="lvm:\n  max_report_size: 1MiB\n").start()
        status, text, _ = self.timed_get(svc)
        self.assertEqual(status, 500, text)
        self.assertEqual(text, "An error has occurred while serving metrics:\n\n"
                         "Error get JSON: lvm report larger than 1MiB\n")
        self.assertLess(proc_status(svc.proc.pid, "VmHWM"), 60 * 1024)
        self.assertEqual(os.listdir(svc.env["TMPDIR"]), [])

    def test_bad_lvm_keys_are_logged_and_keep_their_defaults(self):
        svc = self.service(
            fake_lvm=self.hung_lvm(),
            config="lvm:\n  timeout: 1\n  max_report_size: lots\n  shared_report: maybe\n"
                   "  unknown_key: 3\n").start()
        log = svc.log() + svc.stderr()
        for bad in ("`1` into duration", "`lots` into byte size", "`maybe` into bool"):
            self.assertIn(bad, log)
        status, text, _ = self.timed_get(svc, {TIMEOUT_HEADER: "1"})
        self.assertIn("did not finish within 500ms", text)
        self.assertEqual(len(svc.lvm_calls()), 1, "four runs would be kept")
        self.assert_clean(svc)


if __name__ == "__main__":
    unittest.main()
