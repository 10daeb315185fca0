"""The configured report command (lvm.command) as the running service uses it."""

import os
import unittest

import harness


class ReportCommand(harness.ServiceTest):

    def recorder(self, service_home, name):
        bindir = os.path.join(service_home, "other")
        os.makedirs(bindir, exist_ok=True)
        path = os.path.join(bindir, name)
        with open(path, "w") as f:
            f.write(harness.with_version(harness.report_lvm(harness.SMALL_REPORT)))
        os.chmod(path, 0o755)
        return path

    def test_configured_words_run_in_place_of_lvm(self):
        home = os.path.join(self.tmp, "words")
        program = self.recorder(home, "make report")
        # The program's own name holds a blank, so it is reached through a
        # second word: env runs it with the words after it unchanged.
        s = self.service(config=f"""
            lvm:
              command: "env   {program.replace(' ', '?')}  it's  $(touch {home}/x)"
            """)
        s.start()
        status, _, body = s.get("/metrics")
        text = body.decode("utf-8", "replace")
        # "?" is no wildcard here: the shell never reads the words.
        self.assertEqual(status, 500, text[:300])
        self.assertIn("exit status 127", text)
        self.assertFalse(os.path.exists(os.path.join(home, "x")))
        self.assertEqual(s.lvm_calls(), [])

    def test_recorder_gets_the_words_then_the_report_arguments(self):
        home = os.path.join(self.tmp, "recorder")
        program = self.recorder(home, "lvm-wrapper")
        s = self.service(config=f"""
            lvm:
              command: "\\t{program} --first  'second' "
            """)
        s.start()
        status, _, body = s.get("/metrics")
        self.assertEqual(status, 200, body[:300])
        calls = s.lvm_calls()
        self.assertTrue(calls)
        for call in calls:
            self.assertTrue(call.startswith("--first 'second' fullreport --reportformat json"), call)

    def test_null_section_and_empty_command_run_lvm(self):
        for config in ("lvm:\n", "lvm:\n  command: ''\n"):
            with self.subTest(config=config):
                s = self.service(config=config).start()
                status, _, body = s.get("/metrics")
                self.assertEqual(status, 200, body[:300])
                self.assertTrue(s.lvm_calls()[0].startswith("fullreport "))
                s.stop()


if __name__ == "__main__":
    unittest.main()
