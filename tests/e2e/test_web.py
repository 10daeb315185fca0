"""Landing page, icon, health answer and the rate limiter, against the running binary."""

import concurrent.futures
import html.parser
import json
import os
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

from harness import ARTIFACTS, ServiceTest


class LinkParser(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.links, self.title, self.h1, self._in = [], "", "", None

    def handle_starttag(self, tag, attrs):
        if tag == "a":
            self.links.append(dict(attrs)["href"])
        self._in = tag

    def handle_endtag(self, tag):
        self._in = None

    def handle_data(self, data):
        if self._in == "title":
            self.title += data
        elif self._in == "h1":
            self.h1 += data


class FixedRoutes(ServiceTest):
    def setUp(self):
        super().setUp()
        self.svc = self.service().start()

    def test_landing_page(self):
        for method, path in [("GET", "/"), ("GET", "/?x=1"), ("POST", "/")]:
            with self.subTest(method=method, path=path):
                status, headers, body = self.svc.request(method, path)
                self.assertEqual(status, 200)
                self.assertEqual(headers["content-type"], "text/html; charset=UTF-8")
                page = LinkParser()
                page.feed(body.decode())
                self.assertEqual(page.title, "quorvane")
                self.assertEqual(page.h1, "quorvane")
                self.assertEqual(page.links, ["/metrics", "/healthz"])
                self.assertIn(b"Version: 1.0.0", body)

    def test_unknown_paths(self):
        for path in ["/index.html", "/metrics/x", "/favicon.ico/"]:
            with self.subTest(path=path):
                status, headers, body = self.svc.get(path)
                self.assertEqual(status, 404)
                self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
                self.assertEqual(body, b"404 page not found\n")

    def test_favicon(self):
        status, headers, body = self.svc.get("/favicon.ico")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "image/x-icon")
        self.assertEqual(len(body), 4286)
        self.assertEqual(body[:6], bytes([0, 0, 1, 0, 1, 0]))
        w, h, colours, _, planes, bpp, size, offset = struct.unpack("<BBBBHHII", body[6:22])
        self.assertEqual((w, h, colours, planes, bpp, size, offset), (32, 32, 0, 1, 32, 4264, 22))
        hdr_size, bw, bh, bplanes, bbpp = struct.unpack("<IiiHH", body[22:38])
        self.assertEqual((hdr_size, bw, bh, bplanes, bbpp), (40, 32, 64, 1, 32))

    def test_healthz(self):
        for method in ["GET", "POST"]:
            with self.subTest(method=method):
                status, headers, body = self.svc.request(method, "/healthz")
                self.assertEqual(status, 200)
                self.assertEqual(headers["content-type"], "application/json")
                self.assertEqual(
                    body, b'{"status":"ok","message":"quorvane is running normally."}\n')


class Chromium(ServiceTest):
    def test_landing_page_in_a_browser(self):
        chromium = shutil.which("chromium")
        if not chromium:
            self.skipTest("chromium is not installed")
        svc = self.service().start()
        os.makedirs(ARTIFACTS, exist_ok=True)
        shot = os.path.join(ARTIFACTS, "landing-page.png")
        if os.path.exists(shot):
            os.remove(shot)
        profile = tempfile.mkdtemp(dir=self.tmp)
        flags = [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}",
                 "--window-size=1280,800"]
        url = f"http://127.0.0.1:{svc.port}/"
        dom = subprocess.run(flags + ["--dump-dom", url], capture_output=True, text=True,
                             timeout=120)
        self.assertEqual(dom.returncode, 0, dom.stderr[-2000:])
        page = LinkParser()
        page.feed(dom.stdout)
        self.assertEqual(page.title, "quorvane")
        self.assertEqual(page.h1, "quorvane")
        self.assertEqual(page.links, ["/metrics", "/healthz"])
        for link in page.links:
            self.assertEqual(svc.get(link)[0], 200, link)
        shot_run = subprocess.run(flags + [f"--screenshot={shot}", url], capture_output=True,
                                  text=True, timeout=120)
        self.assertEqual(shot_run.returncode, 0, shot_run.stderr[-2000:])
        with open(shot, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


class RateLimit(ServiceTest):
    def limited(self, *args):
        return self.service(args=["--use_ratelimit", *args]).start()

    def scrape_statuses(self, svc, n):
        return [svc.get("/metrics") for _ in range(n)]

    def test_bucket_of_two(self):
        svc = self.limited("--rate_limit_size", "2", "--rate_limit_interval", "1m")
        answers = self.scrape_statuses(svc, 3)
        self.assertEqual([a[0] for a in answers], [200, 200, 429])
        status, headers, body = answers[2]
        self.assertEqual(headers["content-type"], "text/html")
        self.assertEqual(body, b"rate limited")
        calls_after_two = len(svc.lvm_calls())
        log_before = svc.log()
        self.assertEqual(svc.get("/metrics")[0], 429)
        self.assertEqual(len(svc.lvm_calls()), calls_after_two)
        self.assertEqual(svc.log(), log_before)
        self.assertEqual(svc.get("/healthz")[0], 200)
        self.assertEqual(svc.get("/")[0], 200)
        self.assertEqual(svc.get("/favicon.ico")[0], 200)
        log = svc.log()
        self.assertIn("ratelimit middleware init", log)
        self.assertIn("rateLimitInterval: 1m0s, rateLimitSize: 2", log)

    def test_fractional_size(self):
        svc = self.limited("--rate_limit_size", "2.9", "--rate_limit_interval", "1h")
        self.assertEqual([a[0] for a in self.scrape_statuses(svc, 3)], [200, 200, 429])

    def test_refused_settings_limit_nothing(self):
        cases = [
            (["--rate_limit_size", "0"], "limit must be greater than zero"),
            (["--rate_limit_interval", "0s"], "invalid limit"),
            (["--rate_limit_size", "0", "--rate_limit_interval", "0s"],
             "limit must be greater than zero"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                svc = self.limited(*args)
                self.assertEqual([a[0] for a in self.scrape_statuses(svc, 3)], [200] * 3)
                log = svc.log()
                self.assertIn(f"ratelimit middleware init error: {text}", log)
                self.assertNotIn("ratelimit middleware init rateLimitInterval", log)
                svc.stop()

    def test_idle_bucket_holds_its_size(self):
        svc = self.limited("--rate_limit_size", "2", "--rate_limit_interval", "1s")
        time.sleep(3.5)  # several refills while the bucket is full
        # All at once, so that no refill can fall between them however long a
        # scrape takes on a busy machine.
        with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
            statuses = sorted(a[0] for a in pool.map(lambda _: svc.get("/metrics"), range(3)))
        self.assertEqual(statuses, [200, 200, 429])

    def test_off_by_default(self):
        svc = self.service(args=["--rate_limit_size", "1"]).start()
        self.assertEqual([a[0] for a in self.scrape_statuses(svc, 3)], [200] * 3)
        self.assertNotIn("ratelimit middleware", svc.log())


if __name__ == "__main__":
    unittest.main()
