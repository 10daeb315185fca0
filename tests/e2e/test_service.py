"""The service as a user runs it: metrics path, negotiation, routes, stop, set-up failures."""

import gzip
import http.client
import os
import re
import signal
import socket
import subprocess
import unittest

from harness import ServiceTest, report_lvm, steady, wait_until, write_many_lv_report

TEXT_TYPE = "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"
PROTO_TYPE = ("application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
              "encoding=delimited; escaping=underscores")


def zstd_decompress(data):
    return subprocess.run(["zstd", "-dc"], input=data, capture_output=True, check=True).stdout


def promtool_problems(body):
    """What promtool finds wrong beyond its naming lint (exit 3 means lint only).

    The metric names are fixed, and lint flags their "_count" endings."""
    run = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True)
    if run.returncode == 0:
        return []
    lines = (run.stdout + run.stderr).decode().splitlines()
    if run.returncode == 3:
        return [l for l in lines if "should not have" not in l and "should have" not in l]
    return lines or [f"promtool exit status {run.returncode}"]


class MetricsPath(ServiceTest):
    def setUp(self):
        super().setUp()
        self.svc = self.service().start()

    def test_plain_get(self):
        status, headers, body = self.svc.get("/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], TEXT_TYPE)
        self.assertNotIn("content-encoding", headers)
        self.assertIn(b"# TYPE vg_vg_size_bytes gauge", body)
        self.assertEqual(promtool_problems(body), [])

    def test_small_answer_has_length(self):
        status, headers, body = self.svc.get("/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("content-length"), str(len(body)))
        self.assertNotIn("transfer-encoding", headers)

    def test_compression_negotiation(self):
        cases = [
            ("gzip", "gzip"),
            ("gzip, zstd", "gzip"),
            ("zstd;q=1.0, gzip;q=0.5", "zstd"),
            ("*", None),
            ("gzip;q=0", None),
            ("br", None),
        ]
        _, _, plain = self.svc.get("/metrics")
        for accept_encoding, want in cases:
            with self.subTest(accept_encoding=accept_encoding):
                status, headers, body = self.svc.get(
                    "/metrics", {"Accept-Encoding": accept_encoding})
                self.assertEqual(status, 200)
                self.assertEqual(headers.get("content-encoding"), want)
                if want == "gzip":
                    body = gzip.decompress(body)
                elif want == "zstd":
                    body = zstd_decompress(body)
                self.assertEqual(steady(body), steady(plain))

    def test_format_negotiation(self):
        cases = [
            ("application/openmetrics-text; version=1.0.0", TEXT_TYPE),
            ("text/plain;version=0.0.4", TEXT_TYPE),
            ("application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
             "encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3", PROTO_TYPE),
            ("text/plain; escaping=allow-utf-8", TEXT_TYPE.replace("underscores", "allow-utf-8")),
        ]
        for accept, want in cases:
            with self.subTest(accept=accept):
                status, headers, _ = self.svc.get("/metrics", {"Accept": accept})
                self.assertEqual(status, 200)
                self.assertEqual(headers["content-type"], want)

    def test_methods(self):
        _, get_headers, get_body = self.svc.get("/metrics")
        status, headers, body = self.svc.request("HEAD", "/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(body, b"")
        self.assertEqual(headers["content-type"], TEXT_TYPE)
        status, _, body = self.svc.request("POST", "/metrics", body=b"")
        self.assertEqual(status, 200)
        self.assertEqual(steady(body), steady(get_body))

    def test_unclean_paths_redirect(self):
        for path, location in [("//metrics", "/metrics"), ("/a/../metrics", "/metrics"),
                               ("/./metrics?x=1", "/metrics?x=1")]:
            with self.subTest(path=path):
                status, headers, _ = self.svc.get(path)
                self.assertEqual(status, 301)
                self.assertEqual(headers["location"], location)

    def test_trailing_slash_is_not_found(self):
        for path in ["/metrics/", "/healthz/"]:
            with self.subTest(path=path):
                status, headers, body = self.svc.get(path)
                self.assertEqual(status, 404)
                self.assertEqual(body, b"404 page not found\n")
                self.assertEqual(headers["x-content-type-options"], "nosniff")


# One sample line of the text format: name, optional labels, value.
SAMPLE_LINE = re.compile(
    rb'[a-zA-Z_:][a-zA-Z0-9_:]*'
    rb'(\{(?:[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\.)*",?)*\})?'
    rb' \S+')


class LargeAnswer(ServiceTest):
    """A host with many LVs: an answer of megabytes, sent as it is encoded."""

    LV_COUNT = 800

    def setUp(self):
        super().setUp()
        report = os.path.join(self.tmp, "many-lvs.json")
        write_many_lv_report(report, self.LV_COUNT)
        self.svc = self.service(fake_lvm=report_lvm(report)).start()

    def scrape(self, conn, headers=None):
        conn.request("GET", "/metrics", headers=headers or {})
        resp = conn.getresponse()
        # read() raises IncompleteRead for a chunked body without its last chunk.
        return resp, resp.read()

    def test_chunked_and_whole(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.svc.port, timeout=30)
        try:
            resp, body = self.scrape(conn)
            self.assertEqual(resp.status, 200)
            self.assertEqual(resp.getheader("Transfer-Encoding"), "chunked")
            self.assertIsNone(resp.getheader("Content-Length"))
            self.assertGreater(len(body), 1024 * 1024)
            self.assertTrue(body.endswith(b"\n"))
            uuids = set()
            for number, line in enumerate(body.split(b"\n")[:-1], 1):
                if line.startswith(b"#"):
                    self.assertRegex(line, rb"^# (HELP|TYPE) [a-zA-Z_:]", f"line {number}")
                    continue
                self.assertIsNotNone(SAMPLE_LINE.fullmatch(line), f"line {number}: {line[:200]!r}")
                m = re.match(rb'lv_[a-z_]*\{lv_uuid="([^"]*)"', line)
                if m:
                    uuids.add(m.group(1))
            # Every LV made it into the answer, none lost between chunks.
            self.assertEqual(len(uuids), self.LV_COUNT)
            self.assertEqual(promtool_problems(body), [])
            # The connection is kept after a chunked answer.
            again, second = self.scrape(conn)
            self.assertEqual(again.status, 200)
            self.assertEqual(steady(second), steady(body))
        finally:
            conn.close()

    def test_gzip_answer_is_the_same(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.svc.port, timeout=30)
        try:
            _, plain = self.scrape(conn)
            resp, packed = self.scrape(conn, {"Accept-Encoding": "gzip"})
            self.assertEqual(resp.status, 200)
            self.assertEqual(resp.getheader("Content-Encoding"), "gzip")
            self.assertEqual(steady(gzip.decompress(packed)), steady(plain))
        finally:
            conn.close()


class ConfiguredMetricsPath(ServiceTest):
    def test_custom_path(self):
        svc = self.service(config="metricsPath: /lvm-metrics\n").start()
        status, _, body = svc.get("/lvm-metrics")
        self.assertEqual(status, 200)
        self.assertIn(b"pv_pv_size_bytes", body)
        self.assertEqual(svc.get("/metrics")[0], 404)
        _, _, page = svc.get("/")
        self.assertIn(b'href="/lvm-metrics"', page)

    def test_unusable_path_fails_set_up(self):
        for path in ['""', "metrics", "/", "/healthz", "/favicon.ico"]:
            with self.subTest(path=path):
                svc = self.service(config=f"metricsPath: {path}\n").start(wait=False)
                self.assertEqual(svc.wait(), 1)
                self.assertIn("invalid metrics path", svc.stderr())


class Stop(ServiceTest):
    def check_stop(self, sig, name):
        svc = self.service().start()
        self.assertEqual(svc.get("/metrics")[0], 200)
        svc.signal(sig)
        self.assertEqual(svc.wait(), 0)
        self.assertTrue(svc.stdout().endswith("Shutting down server..."), repr(svc.stdout()))
        log = svc.log()
        order = [f"service received signal: {name}", "Stopping Server", "Shutting down server...",
                 "Server gracefully stopped", "Exit exporter server completed"]
        positions = [log.find(line) for line in order]
        self.assertNotIn(-1, positions, log)
        self.assertEqual(positions, sorted(positions), log)
        # Callers are named as in the source tree, not by the build machine's
        # path (a compiler cache may hand the compiler a relative one).
        callers = re.findall(r"\[([^\]\s]+):(\d+)\]:", log)
        self.assertTrue(callers, log)
        for path, _ in callers:
            self.assertRegex(path, r"^(\.\./)*src/[a-z_]+/[a-z_]+\.(cpp|h)$")

    def test_sigterm(self):
        self.check_stop(signal.SIGTERM, "terminated")

    def test_sigint(self):
        self.check_stop(signal.SIGINT, "interrupt")

    def test_second_signal_during_stop(self):
        # A scrape that outlives the deadline keeps the stop busy for a second.
        slow = "#!/bin/bash\nsleep 3\n"
        svc = self.service(fake_lvm=slow).start()
        import threading
        threading.Thread(target=lambda: svc.get("/metrics"), daemon=True).start()
        wait_until(lambda: "sleep" in subprocess.run(["ps", "-e", "-o", "cmd"], capture_output=True,
                                                    text=True).stdout, timeout=5)
        svc.signal(signal.SIGTERM)
        svc.signal(signal.SIGTERM)
        svc.signal(signal.SIGINT)
        self.assertEqual(svc.wait(timeout=10), 0)
        self.assertIn("Server shutdown timed out", svc.log())


class SetUpFailures(ServiceTest):
    def test_port_in_use(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            svc = self.service(port=port).start(wait=False)
            self.assertEqual(svc.wait(), 1)
        self.assertIn(f"127.0.0.1:{port}", svc.stderr())
        self.assertIn("address already in use", svc.stderr())
        self.assertIn(f"Listening and serving quorvane on [http://127.0.0.1:{port}]", svc.stdout())
        log = svc.log()
        self.assertIn("ListenAndServe Error", log)
        self.assertIn("Run error", log)
        self.assertIn("Exit exporter server completed", log)

    def test_invalid_max_size(self):
        svc = self.service(config=f"""
            log:
              level: info
              log_path: {self.tmp}/never.log
              max_size: 10XB
            """).start(wait=False)
        self.assertEqual(svc.wait(), 1)
        err = svc.stderr()
        self.assertEqual(err.count("SetUp error"), 2, err)
        self.assertIn("unhandled size name: xb", err)
        self.assertIn("Parsing log size failed", err)
        self.assertFalse(os.path.exists(f"{self.tmp}/never.log"))

    def test_help_before_config(self):
        svc = self.service(args=["--help"]).start(wait=False)
        self.assertEqual(svc.wait(), 0)
        self.assertIn("usage: quorvane [<flags>]", svc.stderr())
        self.assertNotIn("Loaded config file", svc.stderr())


    def test_refused_command_line(self):
        svc = self.service(args=["serve"]).start(wait=False)
        self.assertEqual(svc.wait(), 1)
        # The version line comes first: it is logged before the command line is read.
        self.assertEqual(svc.stderr().splitlines()[-1],
                         "quorvane: error: unexpected serve, try --help")


if __name__ == "__main__":
    unittest.main()
