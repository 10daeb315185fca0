"""quorvane_lvm_version_info: what `lvm version` says, as the running service shows it."""

import os
import re
import shutil
import subprocess
import time
import unittest

from harness import (CANNED_LVM, LVM_VERSION, LVM_VERSION_SERIES, ServiceTest, wait_until)
from test_service import promtool_problems

SERIES = re.compile(r"(?m)^quorvane_lvm_version_info\{.*$")


class LvmVersionInfo(ServiceTest):
    def series(self, svc):
        status, _, body = svc.get("/metrics")
        self.assertEqual(status, 200, body[:300])
        self.assertEqual(promtool_problems(body), [])
        return SERIES.findall(body.decode())

    def test_the_answer_of_debian_12_without_device_mapper(self):
        svc = self.service().start()
        self.assertEqual(self.series(svc), [LVM_VERSION_SERIES])
        self.assertIn("lvm version 2.03.16(2), library 1.02.185, driver none", svc.log())

    def test_an_lvm_that_answers_otherwise(self):
        answer = ("  WARNING: lvmetad is running but disabled.\n"
                  "  LVM version:     2.02.187(2)-RHEL7 (2020-03-24)\n"
                  "  Library version: 1.02.170-RHEL7 (2020-03-24)\n"
                  "  Driver version:  4.37.1\n")
        svc = self.service(lvm_version=answer).start()
        self.assertEqual(self.series(svc), [
            'quorvane_lvm_version_info{driver="4.37.1",library="1.02.170-RHEL7",'
            'lvm="2.02.187(2)-RHEL7"} 1'])

    @unittest.skipUnless(os.access("/sbin/lvm", os.X_OK), "no lvm2 here")
    def test_the_real_lvm(self):
        # The real lvm answers `version`; the report still comes from the fixture,
        # so that nothing of the machine's own volumes is read.
        fake = CANNED_LVM.replace("#!/bin/bash\n", '#!/bin/bash\n[ "$1" = version ] && '
                                  'exec /sbin/lvm version\n', 1)
        svc = self.service(fake_lvm=fake, lvm_version=None).start()
        got = subprocess.run(["/sbin/lvm", "version"], capture_output=True, text=True,
                             env={**os.environ, "LVM_SUPPRESS_FD_WARNINGS": "1"}).stdout
        want = {key: (re.search(rf"(?m)^\s*{label}:\s+(\S+)", got) or [None, ""])[1]
                for key, label in (("lvm", "LVM version"), ("library", "Library version"),
                                   ("driver", "Driver version"))}
        self.assertTrue(want["lvm"], got)
        self.assertEqual(self.series(svc), [
            f'quorvane_lvm_version_info{{driver="{want["driver"]}",'
            f'library="{want["library"]}",lvm="{want["lvm"]}"}} 1'])

    def test_a_failed_answer_is_asked_again_not_at_every_scrape(self):
        counted = CANNED_LVM.replace(
            "#!/bin/bash\n", '#!/bin/bash\n[ "$1" = version ] && '
            '{ echo asked >> "$QUORVANE_LVM_CALLS.version"; echo "lvm: not today" >&2; exit 3; }\n',
            1)
        svc = self.service(fake_lvm=counted, lvm_version=None).start()
        asked = svc.lvm_calls_path + ".version"
        for _ in range(3):
            self.assertEqual(self.series(svc), [])
        self.assertTrue(wait_until(lambda: os.path.exists(asked)))
        with open(asked) as f:
            self.assertEqual(f.read(), "asked\n", "asked again within a minute")
        self.assertIn("lvm version: exit status 3: lvm: not today", svc.log())
        self.assertIsNone(svc.proc.poll())


if __name__ == "__main__":
    unittest.main()
