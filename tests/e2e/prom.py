"""A real Prometheus (Debian's `prometheus` binary) for end-to-end tests: its
own free port on 127.0.0.1 and its own data folder, stopped on every way out of
the test that started it.

    prom = start_prometheus(config_yaml, rule_files=(), tmp=None, features=())
    prom.url                      # "http://127.0.0.1:<port>"
    prom.query("up")              # /api/v1/query -> the "result" list
    prom.wait_for("up == 1")      # polls until the query returns a series
    prom.stop()                   # also run at interpreter exit

`config_yaml` is the prometheus.yml text; each of `rule_files` (paths) is copied
next to it and listed under `rule_files`, so the text need not name them.
Each of `features` is passed as `--enable-feature` (e.g. "native-histograms",
with which Prometheus asks for the protobuf exposition).
"""

import atexit
import json
import os
import shutil
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request

import harness

PROMETHEUS = shutil.which("prometheus")


class Prometheus:
    def __init__(self, proc, url, folder, own_folder):
        self.proc, self.url, self.folder, self._own = proc, url, folder, own_folder
        atexit.register(self.stop)

    def api(self, path, **params):
        with urllib.request.urlopen(f"{self.url}{path}?{urllib.parse.urlencode(params)}",
                                    timeout=10) as r:
            answer = json.load(r)
        if answer.get("status") != "success":
            raise AssertionError(f"{path}: {answer}")
        return answer["data"]

    def query(self, promql):
        return self.api("/api/v1/query", query=promql)["result"]

    def wait_for(self, promql, timeout=30.0):
        """The first non-empty result of `promql`; fails after `timeout` s."""
        deadline = time.monotonic() + timeout
        while True:
            result = self.query(promql)
            if result or time.monotonic() > deadline:
                return result
            time.sleep(0.2)

    def log(self):
        with open(os.path.join(self.folder, "prometheus.log"), errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self._own:
            shutil.rmtree(self.folder, ignore_errors=True)
            self._own = False


def start_prometheus(config_yaml, rule_files=(), tmp=None, features=()):
    """Starts Prometheus on `config_yaml` and waits until it is ready."""
    if PROMETHEUS is None:
        raise unittest_skip("prometheus is not installed")
    own = tmp is None
    folder = tempfile.mkdtemp(prefix="prom-") if own else tmp
    rules = []
    for path in rule_files:
        target = os.path.join(folder, os.path.basename(path))
        shutil.copyfile(path, target)
        rules.append(target)
    if rules:
        config_yaml += "\nrule_files:\n" + "".join(f"  - {json.dumps(r)}\n" for r in rules)
    config = os.path.join(folder, "prometheus.yml")
    with open(config, "w") as f:
        f.write(config_yaml)
    port = harness.free_port()
    log = open(os.path.join(folder, "prometheus.log"), "wb")
    proc = subprocess.Popen(
        [PROMETHEUS, f"--config.file={config}", f"--web.listen-address=127.0.0.1:{port}",
         f"--storage.tsdb.path={os.path.join(folder, 'data')}", "--log.level=warn"]
        + [f"--enable-feature={feature}" for feature in features],
        stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    log.close()
    prom = Prometheus(proc, f"http://127.0.0.1:{port}", folder, own)

    def ready():
        if proc.poll() is not None:
            return True
        try:
            with urllib.request.urlopen(f"{prom.url}/-/ready", timeout=2) as r:
                return r.status == 200
        except OSError:
            return False

    if not harness.wait_until(ready, timeout=30, interval=0.1) or proc.poll() is not None:
        text = prom.log()
        prom.stop()
        raise AssertionError("prometheus did not start:\n" + text)
    return prom


def unittest_skip(reason):
    import unittest
    return unittest.SkipTest(reason)
