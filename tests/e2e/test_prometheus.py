"""A real Prometheus scrapes the service: it always asks for gzip, so this reads
the compressed answer with the decoder users actually run."""

import json
import os
import shutil
import subprocess
import textwrap
import unittest
import urllib.parse
import urllib.request

from harness import ServiceTest, free_port, wait_until

VG_UUID = "BfL2D5-iV8y-MIU2-kSn9-OfRT-2ZNJ-b4GJL6"  # of the small report


class PrometheusScrape(ServiceTest):
    def setUp(self):
        super().setUp()
        self.prometheus = shutil.which("prometheus")
        if self.prometheus is None:
            self.skipTest("prometheus is not installed")
        self.prom = None

    def tearDown(self):
        if self.prom is not None and self.prom.poll() is None:
            self.prom.terminate()
            try:
                self.prom.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.prom.kill()
                self.prom.wait()
        if self.prom is not None:
            self.prom_log.close()
        super().tearDown()

    def start_prometheus(self, target_port):
        home = os.path.join(self.tmp, "prometheus")
        os.makedirs(home)
        config = os.path.join(home, "prometheus.yml")
        with open(config, "w") as f:
            f.write(textwrap.dedent(f"""\
                global:
                  scrape_interval: 1s
                  scrape_timeout: 1s
                scrape_configs:
                  - job_name: quorvane
                    static_configs:
                      - targets: ["127.0.0.1:{target_port}"]
                """))
        self.prom_port = free_port()
        self.prom_log_path = os.path.join(home, "prometheus.log")
        self.prom_log = open(self.prom_log_path, "wb")
        self.prom = subprocess.Popen(
            [self.prometheus, f"--config.file={config}",
             f"--storage.tsdb.path={os.path.join(home, 'data')}",
             f"--web.listen-address=127.0.0.1:{self.prom_port}"],
            stdout=self.prom_log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
            cwd=home)

    def query(self, expr):
        url = (f"http://127.0.0.1:{self.prom_port}/api/v1/query?"
               + urllib.parse.urlencode({"query": expr}))
        try:
            with urllib.request.urlopen(url, timeout=5) as resp:
                answer = json.load(resp)
        except OSError:
            return None
        if answer.get("status") != "success":
            return None
        return answer["data"]["result"]

    def prometheus_log(self):
        with open(self.prom_log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def test_scrapes_the_gzip_answer(self):
        svc = self.service().start()
        status, _, plain = svc.get("/metrics")
        self.assertEqual(status, 200)
        samples = sum(1 for line in plain.decode().splitlines()
                      if line and not line.startswith("#"))
        status, headers, _ = svc.get("/metrics", {"Accept-Encoding": "gzip"})
        self.assertEqual(headers.get("content-encoding"), "gzip")

        self.start_prometheus(svc.port)
        # On a loaded machine a scrape may miss its one-second timeout; one
        # that succeeded is what counts.
        up = lambda: self.query('up{job="quorvane"} == 1')
        ok = wait_until(lambda: self.prom.poll() is None and bool(up()), timeout=60,
                        interval=0.5)
        self.assertTrue(ok, "no successful scrape; prometheus log:\n" + self.prometheus_log())

        size = self.query(f'last_over_time(vg_vg_size_bytes{{vg_uuid="{VG_UUID}"}}[5m])')
        self.assertEqual(len(size), 1)
        self.assertEqual(float(size[0]["value"][1]), 60 * 1024 * 1024)
        # Every sample of the answer arrived, not only a decodable prefix.
        scraped = self.query('max_over_time(scrape_samples_scraped{job="quorvane"}[5m])')
        self.assertEqual(int(float(scraped[0]["value"][1])), samples)
        self.assertGreater(len(svc.lvm_calls()), 0)


if __name__ == "__main__":
    unittest.main()
