"""The running binary when lvm misbehaves: a failing run, a report that is not
JSON, and a stop while lvm hangs. The `lvm` here is a fake first on PATH."""

import os
import signal
import threading
import time
import unittest
import uuid

from harness import ServiceTest, wait_until

SMALL_REPORT = """{"report": [{
  "vg": [{"vg_uuid": "V", "vg_extent_size": "4.00m", "vg_size": "8.00m"}],
  "pv": [{"pv_uuid": "P", "pv_size": "8.00m"}],
  "lv": [{"lv_uuid": "L", "lv_size": "4.00m"}],
  "pvseg": [{"pv_uuid": "P", "lv_uuid": "L", "pvseg_start": "0", "pvseg_size": "1"}]}]}
"""


class LvmFaults(ServiceTest):

    def setUp(self):
        super().setUp()
        self.runs = os.path.join(self.tmp, "runs")
        self.report = os.path.join(self.tmp, "small.json")
        with open(self.report, "w") as f:
            f.write(SMALL_REPORT)

    def fake(self, body):
        """A fake lvm that notes each run, then does `body`."""
        return f"#!/bin/bash\necho run >> {self.runs}\n{body}\n"

    def replace_fake(self, service, body):
        path = os.path.join(service.tmp, "bin", "lvm")
        with open(path + ".new", "w") as f:
            f.write(self.fake(body))
        os.chmod(path + ".new", 0o755)
        os.replace(path + ".new", path)

    def run_count(self):
        try:
            with open(self.runs) as f:
                return len(f.read().split())
        except FileNotFoundError:
            return 0

    def reports_left(self, service):
        return os.listdir(service.env["TMPDIR"])

    def test_failing_lvm_answers_500_and_the_next_scrape_works(self):
        svc = self.service(fake_lvm=self.fake("exit 5")).start()
        status, headers, body = svc.get("/metrics")
        text = body.decode()
        self.assertEqual(status, 500, text)
        self.assertIn("exit status 5", text)
        self.assertIn("Error get JSON:", text)
        self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
        # A failed run ends the scrape: no family runs lvm after it.
        self.assertEqual(self.run_count(), 1)
        self.assertIsNone(svc.proc.poll(), "the service must stay up")
        self.assertIn("cmd.Run() failed with exit status 5", svc.stderr())
        self.assertIn("Error get JSON: ", svc.stderr())

        self.replace_fake(svc, f"cat {self.report}")
        status, _, body = svc.get("/metrics")
        text = body.decode()
        self.assertEqual(status, 200, text)
        self.assertEqual(self.run_count(), 1 + 4)
        self.assertIn('pv_pv_size_bytes{pv_uuid="P"} 8.388608e+06\n', text)
        self.assertIn('vg_vg_size_bytes{vg_uuid="V"} 8.388608e+06\n', text)
        self.assertIn('lv_lv_size_bytes{lv_uuid="L"} 4.194304e+06\n', text)
        self.assertIn('pvseg_pvseg_size_bytes{lv_uuid="L",pv_uuid="P",pvseg_start="0"} '
                      '4.194304e+06\n', text)
        self.assertEqual(self.reports_left(svc), [])
        self.assertIsNone(svc.proc.poll())

    def test_report_that_is_not_json_answers_500(self):
        svc = self.service(fake_lvm=self.fake("echo 'this is not json'")).start()
        status, _, body = svc.get("/metrics")
        text = body.decode()
        self.assertEqual(status, 500, text)
        self.assertIn("Error get JSON:", text)
        self.assertEqual(self.run_count(), 1)
        self.assertIn("Error parsing JSON: ", svc.stdout())
        self.assertEqual(self.reports_left(svc), [])
        self.assertIsNone(svc.proc.poll())

    def test_stop_during_a_hanging_lvm_ends_lvm_and_removes_its_report(self):
        marker = f"qvslow-{uuid.uuid4().hex}"
        svc = self.service(fake_lvm=self.fake(f"exec -a {marker} sleep 60")).start()

        def scrape():
            try:
                svc.get("/metrics")
            except OSError:
                pass  # the connection may close unanswered when the process ends

        client = threading.Thread(target=scrape, daemon=True)
        client.start()
        self.assertTrue(wait_until(lambda: self.run_count() == 1 and self.processes(marker)))
        self.assertEqual(len(self.reports_left(svc)), 1, "the scrape holds a report file")

        started = time.monotonic()
        svc.signal(signal.SIGTERM)
        status = svc.wait(timeout=30)
        elapsed = time.monotonic() - started

        self.assertEqual(status, 0, svc.stderr())
        # Well before lvm would have ended by itself (60 s), with slack for a
        # loaded machine.
        self.assertLess(elapsed, 20.0)
        self.assertIn("Server shutdown timed out", svc.log() + svc.stdout() + svc.stderr())
        self.assertEqual(self.reports_left(svc), [])
        self.assertEqual(self.processes(marker), [])
        self.assertEqual(self.processes(svc.env["TMPDIR"]), [],
                         "no shell writing into the report directory may outlive the service")
        client.join(timeout=5)

    @staticmethod
    def processes(needle):
        """Live processes whose command line holds `needle`."""
        found = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit() or int(pid) == os.getpid():
                continue
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    cmdline = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
            except OSError:
                continue
            if needle in cmdline:
                found.append((int(pid), cmdline))
        return found


if __name__ == "__main__":
    unittest.main()
