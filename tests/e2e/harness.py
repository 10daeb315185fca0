"""Runs the built quorvane binary as a user would and talks to it over real HTTP.

Every test gets a temporary directory holding its configuration file, its log file
and, when asked, a fake `lvm` first on PATH.
"""

import gzip
import http.client
import json
import os
import random
import re
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import textwrap
import time
import unittest

BINARY = os.environ.get("QUORVANE_BINARY", "")
SOURCE_DIR = os.environ.get("QUORVANE_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARTIFACTS = os.environ.get("QUORVANE_ARTIFACTS") or os.path.join(SOURCE_DIR, "build", "artifacts")
SMALL_REPORT = os.path.join(SOURCE_DIR, "tests", "fixtures", "e2e", "small-report.json")



def report_lvm(report_path):
    """A fake lvm that notes each call, then prints the report at report_path."""
    return f"""#!/bin/bash
echo "$*" >> "$QUORVANE_LVM_CALLS"
cat {shlex.quote(report_path)}
"""


# The default fake lvm: notes each call, then prints a small real report, so that
# tests never depend on (or touch) the machine's own volumes.
CANNED_LVM = report_lvm(SMALL_REPORT)

# What Debian 12's lvm2 answers to `lvm version` on a kernel without
# device-mapper. The service asks it once at start; every fake lvm answers it
# so (before it notes a call), unless a test passes its own answer or None.
LVM_VERSION = ("  LVM version:     2.03.16(2) (2022-05-18)\n"
               "  Library version: 1.02.185 (2022-05-18)\n"
               "  Configuration:   ./configure --build=x86_64-linux-gnu\n")
LVM_VERSION_SERIES = ('quorvane_lvm_version_info{driver="",library="1.02.185",'
                      'lvm="2.03.16(2)"} 1')


def with_version(script, answer=LVM_VERSION):
    """The fake lvm `script` answering `lvm version` with `answer` first."""
    if answer is None:
        return script
    first, _, rest = script.partition("\n")
    # The last word: a configured command puts its own words before it.
    return (f"{first}\nfor last; do :; done\n"
            f"if [ \"$last\" = version ]; then printf %s {shlex.quote(answer)}; exit 0; fi\n"
            + rest)


def write_many_lv_report(path, lv_count):
    """Writes the small report grown to lv_count LVs in its one VG, each with its
    own uuid and name, for answers far larger than the small report's."""
    with open(SMALL_REPORT) as f:
        report = json.load(f)
    section = report["report"][0]
    template = section["lv"][0]
    vg = template["lv_full_name"].split("/")[0]
    lvs = []
    for i in range(lv_count):
        lv = dict(template)
        # Same shape as an lvm uuid: the first group replaced by a counter.
        lv["lv_uuid"] = f"{i:06d}" + template["lv_uuid"][6:]
        lv["lv_name"] = f"lv{i}"
        lv["lv_full_name"] = f"{vg}/lv{i}"
        lv["lv_path"] = f"/dev/{vg}/lv{i}"
        lv["lv_dm_path"] = f"/dev/mapper/{vg}-lv{i}"
        lvs.append(lv)
    section["lv"] = lvs
    with open(path, "w") as f:
        json.dump(report, f)


_DURATION = re.compile(
    rb"^(quorvane_collect_duration_seconds\{[^}]*\}|quorvane_report_age_seconds) \S+$", re.M)
_RUNS = re.compile(rb"^(quorvane_lvm_runs_total\{[^}]*\}) \S+$", re.M)


def steady(body):
    """An answer with the collection durations, the report's age and the run
    counts masked: two scrapes differ only in those."""
    return _RUNS.sub(rb"\1 RUNS", _DURATION.sub(rb"\1 DURATION", body))


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_port():
    # Below the kernel's ephemeral range: a port it hands out for bind(0) can
    # be handed to any outgoing connection before the exporter binds it.
    low = max(_ephemeral_low() - 12000, 1024)
    for _ in range(200):
        port = random.randrange(low, low + 12000)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout=10.0, interval=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()



def peer_has_read_all(sock):
    """True when the other end of a loopback TCP connection holds none of the
    bytes sent to it unread in its receive queue: the event that shows a
    server read what a client sent, where nothing else shows it. False while
    the connection is not listed (yet) or bytes wait."""
    local_port = sock.getsockname()[1]
    peer_port = sock.getpeername()[1]
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            local, remote, queues = fields[1], fields[2], fields[4]
            if (int(local.rsplit(":", 1)[1], 16) == peer_port
                    and int(remote.rsplit(":", 1)[1], 16) == local_port):
                return int(queues.split(":")[1], 16) == 0
    return False

class Service:
    """One running quorvane process."""

    def __init__(self, tmp, args=(), config=None, env=None, fake_lvm=None, port=None,
                 lvm_version=LVM_VERSION):
        self.tmp = tmp
        self.port = port or free_port()
        self.log_path = os.path.join(tmp, "logs", "exporter.log")
        self.config_path = os.path.join(tmp, "quorvane.yaml")
        if config is None:
            config = ""
        body = textwrap.dedent(config)
        # Top-level keys only: "shared_report:" is no port.
        if not re.search(r"^port:", body, re.M):
            body += f"\nport: {self.port}\n"
        if not re.search(r"^log:", body, re.M):
            body += f"\nlog:\n  level: debug\n  log_path: {self.log_path}\n"
        with open(self.config_path, "w") as f:
            f.write(body)
        self.env = dict(os.environ)
        self.env["LVM_SUPPRESS_FD_WARNINGS"] = "1"
        if fake_lvm is None:
            fake_lvm = CANNED_LVM
        self.lvm_calls_path = os.path.join(tmp, "lvm-calls.log")
        self.env["QUORVANE_LVM_CALLS"] = self.lvm_calls_path
        if fake_lvm is not False:
            bindir = os.path.join(tmp, "bin")
            os.makedirs(bindir, exist_ok=True)
            path = os.path.join(bindir, "lvm")
            with open(path, "w") as f:
                f.write(with_version(fake_lvm, lvm_version))
            os.chmod(path, 0o755)
            self.env["PATH"] = bindir + os.pathsep + self.env.get("PATH", "")
        self.env["TMPDIR"] = os.path.join(tmp, "reports")
        os.makedirs(self.env["TMPDIR"], exist_ok=True)
        if env:
            self.env.update(env)
        self.args = [BINARY, "--config", self.config_path, *args]
        self.stdout_path = os.path.join(tmp, "stdout.txt")
        self.stderr_path = os.path.join(tmp, "stderr.txt")
        self.proc = None

    def start(self, wait=True):
        self._out = open(self.stdout_path, "wb")
        self._err = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(self.args, stdout=self._out, stderr=self._err,
                                     stdin=subprocess.DEVNULL, env=self.env)
        if wait:
            ok = wait_until(self._answers, timeout=15)
            if not ok:
                self.stop()
                raise AssertionError("service did not answer; stderr:\n" + self.stderr())
        return self

    def _answers(self):
        if self.proc.poll() is not None:
            raise AssertionError(
                f"service exited early with {self.proc.returncode}; stderr:\n{self.stderr()}")
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                return True
        except OSError:
            return False

    def request(self, method, path, headers=None, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            data = resp.read()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, data
        finally:
            conn.close()

    def get(self, path, headers=None):
        return self.request("GET", path, headers)

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait(self, timeout=15):
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            self._out.close()
            self._err.close()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for f in (getattr(self, "_out", None), getattr(self, "_err", None)):
            if f and not f.closed:
                f.close()

    def lvm_calls(self):
        try:
            with open(self.lvm_calls_path) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""


class ServiceTest(unittest.TestCase):
    """Base class: a temporary directory per test and a helper to start services."""

    def setUp(self):
        if not BINARY or not os.access(BINARY, os.X_OK):
            self.skipTest("QUORVANE_BINARY is not set to the built binary")
        self.tmp = tempfile.mkdtemp(prefix="quorvane-e2e-")
        self.services = []

    def tearDown(self):
        for s in self.services:
            s.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def service(self, **kwargs):
        home = os.path.join(self.tmp, f"service{len(self.services)}")
        os.makedirs(home)
        s = Service(home, **kwargs)
        self.services.append(s)
        return s


def gunzip(data):
    return gzip.decompress(data)
