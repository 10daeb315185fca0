"""Reports that the real lvm damages itself: a warning line inside the JSON for
an LV with a fixed major number, and a trailing comma in the command log. The
exporter repairs them, serves the scrape and says so once per run."""

import os
import re
import unittest

import harness
import lvm_lab


class DamagedReports(harness.ServiceTest):

    @classmethod
    def setUpClass(cls):
        if not harness.BINARY or not os.access(harness.BINARY, os.X_OK):
            raise unittest.SkipTest("QUORVANE_BINARY is not set to the built binary")
        reason = lvm_lab.unavailable()
        if reason:
            raise unittest.SkipTest(reason)
        cls.lab = lvm_lab.Lab()
        cls.addClassCleanup(cls.lab.cleanup)
        dev = cls.lab.disk(64)
        cls.lab.pvcreate(dev)
        cls.vg = cls.lab.vgcreate("fixedmajor", dev)
        cls.lab.lvcreate(cls.vg, "lv1", 2)
        # No device-mapper here, so lvchange cannot set the numbers: write
        # them into the metadata as lvchange --major would.
        text = cls.lab.backup(cls.vg)
        text, n = re.subn(r'(lv1 \{\s*id = "[^"]*"\s*status = \[)([^\]]*)\]',
                          r'\1\2, "FIXED_MINOR"]\nmajor = 253\nminor = 5', text)
        assert n == 1, "no lv1 block in the metadata"
        path = os.path.join(cls.lab.dir, "fixed.vg")
        with open(path, "w") as f:
            f.write(text)
        cls.lab.lvm("vgcfgrestore", "--force", "-f", path, cls.vg)
        cls.uuid = re.search(r'lv1 \{\s*id = "([^"]*)"', text).group(1)

    def scrape(self, extra_config=None, shared=False):
        args = f" --devices {','.join(self.lab.devices)}"
        if extra_config:
            args += f" --config {extra_config}"
        fake = f"#!/bin/sh\nexec {lvm_lab.LVM} \"$@\"{args}\n"
        svc = self.service(fake_lvm=fake,
                           config=f"lvm:\n  shared_report: {str(shared).lower()}\n").start()
        status, _, body = svc.get("/metrics")
        svc.stop()
        text = body.decode()
        self.assertEqual(status, 200, text)
        self.assertIn(f'lv_lv_size_bytes{{lv_uuid="{self.uuid}"}} 8.388608e+06', text)
        return svc.stderr()

    def test_warning_line_of_a_fixed_major(self):
        self.assertIn("Ignoring supplied major 253", self.lab.fullreport())
        for shared, runs in ((False, 4), (True, 1)):
            with self.subTest(shared_report=shared):
                err = self.scrape(shared=shared)
                self.assertEqual(
                    err.count("repaired lvm report: 1 lines dropped, 0 commas removed\n"),
                    runs, err)

    def test_trailing_comma_of_the_command_log(self):
        err = self.scrape(extra_config="log/report_command_log=1", shared=True)
        self.assertEqual(
            err.count("repaired lvm report: 0 lines dropped, 1 commas removed\n"), 1, err)


if __name__ == "__main__":
    unittest.main()
