"""quorvane without root: an unprivileged service user runs lvm through sudo
with the shipped sudoers rule, on a real-lvm lab.

The service runs as `nobody` with the capability bounding set of the shipped
unit drop-in; lvm.command is `sudo -n <wrapper>`, where the wrapper is a
root-owned script that runs the real lvm on the lab's loop devices only (the
sudoers rule names the wrapper in place of /usr/sbin/lvm and keeps the shipped
rule's arguments). The rule lives in /etc/sudoers.d only while a test needs
it and is removed on every way out.
"""

import atexit
import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

import harness
import lvm_lab

SUDOERS_EXAMPLE = os.path.join(harness.SOURCE_DIR, "packaging", "sudoers")
DROP_IN_EXAMPLE = os.path.join(harness.SOURCE_DIR, "packaging", "nonroot.conf")

_rules = set()


def _remove_rules():
    for path in list(_rules):
        try:
            os.remove(path)
        except FileNotFoundError:
            pass
        _rules.discard(path)


def _on_signal(signum, frame):
    _remove_rules()
    lvm_lab._cleanup_all()
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


atexit.register(_remove_rules)
for _sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
    signal.signal(_sig, _on_signal)


def shipped_rules():
    """[(program, arguments)] of the shipped sudoers example's rules."""
    with open(SUDOERS_EXAMPLE) as f:
        rules = [l for l in f.read().splitlines() if l.strip() and not l.lstrip().startswith("#")]
    found = []
    for rule in rules:
        m = re.fullmatch(r"quorvane ALL=\(root\) NOPASSWD: (\S+) (.+)", rule)
        if not m:
            raise AssertionError(f"unexpected sudoers rule: {rule}")
        found.append((m.group(1), m.group(2)))
    return found


def shipped_rule():
    """(program, arguments) of the shipped sudoers example's report rule; the
    only other rule is `lvm version`."""
    rules = shipped_rules()
    report = [r for r in rules if r[1] != "version"]
    if len(report) != 1 or len(rules) != 2 or report[0][0] != rules[-1][0]:
        raise AssertionError(f"the sudoers example should hold the report rule and "
                             f"`lvm version` for the same program: {rules}")
    return report[0]


def drop_in_capabilities():
    """The bounding set of the shipped drop-in, as setpriv spells it."""
    with open(DROP_IN_EXAMPLE) as f:
        m = re.search(r"^CapabilityBoundingSet=(.+)$", f.read(), re.M)
    caps = [c.lower().removeprefix("cap_") for c in m.group(1).split()]
    return "-all," + ",".join("+" + c for c in caps)


def why_not():
    reason = lvm_lab.unavailable()
    if reason:
        return reason
    for tool in ("sudo", "visudo", "setpriv"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    if not os.path.isdir("/etc/sudoers.d"):
        return "no /etc/sudoers.d"
    return None


class SudoMode(harness.ServiceTest):

    def setUp(self):
        reason = why_not()
        if reason:
            self.skipTest(reason)
        super().setUp()
        self.lab = lvm_lab.Lab()
        self.addCleanup(self.lab.cleanup)
        dev = self.lab.disk()
        self.lab.pvcreate(dev)
        self.vg = self.lab.vgcreate("packaging", dev)
        self.vg_uuid = json.loads(self.lab.fullreport())["report"][0]["vg"][0]["vg_uuid"]
        self.program, self.arguments = shipped_rule()
        self.nobody = pwd.getpwnam("nobody")
        # Root-owned and out of the service user's reach: what sudo runs.
        self.root_dir = tempfile.mkdtemp(prefix="quorvane-sudo-")
        self.addCleanup(shutil.rmtree, self.root_dir, True)
        os.chmod(self.root_dir, 0o755)
        self.seen = os.path.join(self.root_dir, "stdout-seen")
        self.wrapper = os.path.join(self.root_dir, "lab-lvm")
        with open(self.wrapper, "w") as f:
            f.write("#!/bin/sh\n"
                    "seen=$(stat -L -c '%U %a %F' /proc/$$/fd/1)\n"
                    f"echo \"$seen\" > {self.seen}\n"
                    f"exec {lvm_lab.LVM} \"$@\" --devices {','.join(self.lab.devices)}\n")
        os.chmod(self.wrapper, 0o755)
        self.rule_path = f"/etc/sudoers.d/quorvane-e2e-{os.getpid()}"
        os.chmod(self.tmp, 0o755)

    def install_rule(self):
        text = ("# quorvane e2e test, removed when the test ends\n"
                f"nobody ALL=(root) NOPASSWD: {self.wrapper} {self.arguments}\n"
                f"nobody ALL=(root) NOPASSWD: {self.wrapper} version\n")
        staged = os.path.join(self.root_dir, "rule")
        with open(staged, "w") as f:
            f.write(text)
        subprocess.run(["visudo", "-cqf", staged], check=True)
        _rules.add(self.rule_path)
        self.addCleanup(_remove_rules)
        fd = os.open(self.rule_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o440)
        with os.fdopen(fd, "w") as f:
            f.write(text)

    def unprivileged(self, service):
        """Makes the service's files reachable by nobody and runs it as nobody
        under the drop-in's bounding set."""
        for d in (service.tmp, os.path.dirname(service.log_path), service.env["TMPDIR"]):
            os.makedirs(d, exist_ok=True)
            os.chown(d, self.nobody.pw_uid, self.nobody.pw_gid)
            os.chmod(d, 0o700)
        os.chmod(service.config_path, 0o644)
        service.args = ["setpriv", f"--reuid={self.nobody.pw_uid}",
                        f"--regid={self.nobody.pw_gid}", "--clear-groups",
                        f"--bounding-set={drop_in_capabilities()}", *service.args]
        return service

    def sudo_service(self):
        return self.unprivileged(self.service(config=f"""
            lvm:
              command: sudo -n {self.wrapper}
            """, fake_lvm=False))

    def test_the_rule_allows_what_the_exporter_runs(self):
        # As root, with a recorder in place of lvm: the arguments the exporter
        # passes must be the ones the shipped rule allows, word for word.
        s = self.service(fake_lvm=harness.report_lvm(harness.SMALL_REPORT)).start()
        status, _, body = s.get("/metrics")
        self.assertEqual(status, 200, body[:300])
        calls = set(s.lvm_calls())
        self.assertEqual(calls, {self.arguments},
                         f"packaging/sudoers allows '{self.arguments}' but the exporter runs "
                         f"{calls}: update the sudoers example")
        self.assertEqual(self.program, "/usr/sbin/lvm")

    def test_scrape_through_sudo(self):
        self.install_rule()
        s = self.sudo_service().start()
        status, _, body = s.get("/metrics")
        text = body.decode("utf-8", "replace")
        self.assertEqual(status, 200, text[:500] + s.stdout() + s.log())
        self.assertIn(f'vg_uuid="{self.vg_uuid}"', text)
        # `lvm version` went through sudo as well: the kit's second rule.
        self.assertRegex(text, r'(?m)^quorvane_lvm_version_info\{driver="[^"]*",'
                               r'library="1\.02\.[0-9]+",lvm="2\.[^"]+"\} 1$')
        # The report file belongs to the service user and is private: the
        # shell's redirect made it, not sudo.
        with open(self.seen) as f:
            owner, mode, kind = f.read().strip().split(" ", 2)
        self.assertTrue(kind.startswith("regular"), kind)
        self.assertEqual((owner, mode), ("nobody", "600"))
        self.assertEqual(os.listdir(s.env["TMPDIR"]), [])

    def test_without_the_rule_sudo_says_why(self):
        s = self.sudo_service().start()
        status, _, body = s.get("/metrics")
        text = body.decode("utf-8", "replace")
        self.assertEqual(status, 500, text[:500])
        # The answer carries sudo's own reason, not only its exit status.
        self.assertIn("exit status 1: sudo", text)
        self.assertIn("password is required", text)
        self.assertFalse(os.path.exists(self.seen), "sudo ran the command without a rule")

    def test_deadline_ends_a_hung_run_through_sudo(self):
        # The service may not signal root's lvm itself: its SIGTERM goes to
        # sudo, which passes it on, and the run still ends at the deadline.
        marker = f"{3000 + os.getpid() % 1000}.5"
        with open(self.wrapper, "w") as f:
            f.write(f"#!/bin/sh\nexec sleep {marker}\n")
        self.install_rule()
        s = self.unprivileged(self.service(config=f"""
            lvm:
              command: sudo -n {self.wrapper}
              timeout: 2s
            """, fake_lvm=False)).start()

        def hung():
            found = subprocess.run(["pgrep", "-f", f"sleep {marker}"],
                                   capture_output=True, text=True)
            return found.stdout.split()

        status, _, body = s.get("/metrics")
        self.assertEqual(status, 500, body[:300])
        self.assertIn(b"lvm fullreport did not finish within 2s", body)
        self.assertTrue(harness.wait_until(lambda: not hung(), timeout=10),
                        f"the hung run outlived its deadline: {hung()}")
        self.assertEqual(os.listdir(s.env["TMPDIR"]), [])


if __name__ == "__main__":
    unittest.main()
