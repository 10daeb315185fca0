#!/usr/bin/env python3
"""Shows that a hung lvm and piled-up scrapes cost bounded resources.

1. Hung lvm: a fake `lvm` that never ends; 20 clients each start a scrape once
   a second with `X-Prometheus-Scrape-Timeout-Seconds: 10` and hang up at 10 s,
   for --minutes minutes. Checks: every answer a 500 within 10.5 s; at no
   sampled moment (every 100 ms) more than one lvm alive; threads, fds and RSS
   at the end within 10 % of those at minute 1; TMPDIR empty at the end.
2. Piled-up scrapes: 50 concurrent scrapes of the bench's medium report; the
   peak RSS at most 2 x the peak of one scrape alone.

Usage (as root, after building): python3 scripts/lvm-field-soak.py
[--binary build/quorvane] [--minutes 10] [--hung-only]. Prints the figures and ends with
status 1 when a check fails. CI runs it with --minutes 1.
"""

import argparse
import http.client
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GEN_REPORT = os.environ.get("QUORVANE_GEN_REPORT", "/work/shared/bench/gen_report.py")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def marker_processes(marker):
    n = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if marker.encode() in f.read():
                    n += 1
        except OSError:
            pass
    return n


class Exporter:
    def __init__(self, binary, work, lvm_script):
        self.work = work
        self.port = free_port()
        bindir = os.path.join(work, "bin")
        self.tmpdir = os.path.join(work, "reports")
        os.makedirs(bindir)
        os.makedirs(self.tmpdir)
        with open(os.path.join(bindir, "lvm"), "w") as f:
            f.write(lvm_script)
        os.chmod(os.path.join(bindir, "lvm"), 0o755)
        config = os.path.join(work, "quorvane.yaml")
        with open(config, "w") as f:
            # No in-flight cap: this soak is about what piled-up scrapes do
            # to lvm runs, not about refusing them early.
            f.write(f"port: {self.port}\nlog:\n  level: info\n"
                    f"  log_path: {work}/exporter.log\n"
                    f"http:\n  max_requests: 0\n")
        env = dict(os.environ, PATH=bindir + ":" + os.environ["PATH"], TMPDIR=self.tmpdir)
        self.out = open(os.path.join(work, "output.log"), "wb")
        self.proc = subprocess.Popen([binary, "--config", config], env=env,
                                     stdout=self.out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        for _ in range(300):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise SystemExit("the exporter did not start")

    def scrape(self, headers=None, timeout=60):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request("GET", "/metrics", headers=headers or {})
            resp = conn.getresponse()
            resp.read()
            return resp.status
        finally:
            conn.close()

    def figures(self):
        pid = self.proc.pid
        return {"threads": status_kb(pid, "Threads"),
                "fds": len(os.listdir(f"/proc/{pid}/fd")),
                "rss_kb": status_kb(pid, "VmRSS")}

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.out.close()


def hung_lvm(binary, work, minutes):
    marker = f"qvsoak-{uuid.uuid4().hex}"
    # `lvm version` (asked once at start) answers: it reads no device and takes
    # no lock, so what hangs fullreport does not hang it.
    exp = Exporter(binary, work, "#!/bin/bash\n"
                   "[ \"$1\" = version ] && exec echo '  LVM version:     2.03.16(2)'\n"
                   f"exec -a {marker} sleep 100000\n")
    answers, bad, most_alive = [], [], [0]
    lock = threading.Lock()
    stop = threading.Event()
    end = time.monotonic() + minutes * 60

    def one_scrape():
        started = time.monotonic()
        try:
            status = exp.scrape({"X-Prometheus-Scrape-Timeout-Seconds": "10"}, timeout=10)
        except (socket.timeout, TimeoutError):
            status = "hung up at 10 s"
        except OSError as e:
            status = f"error {e}"
        took = time.monotonic() - started
        with lock:
            answers.append(took)
            if status != 500 or took > 10.5:
                bad.append((status, round(took, 2)))

    def client():
        next_at = time.monotonic()
        while time.monotonic() < end:
            threading.Thread(target=one_scrape, daemon=True).start()
            next_at += 1
            time.sleep(max(0, next_at - time.monotonic()))

    def sampler():
        while not stop.is_set():
            most_alive[0] = max(most_alive[0], marker_processes(marker))
            time.sleep(0.1)

    sample = threading.Thread(target=sampler)
    sample.start()
    clients = [threading.Thread(target=client) for _ in range(20)]
    for c in clients:
        c.start()
    time.sleep(min(60, minutes * 60 / 2))
    first = exp.figures()
    for c in clients:
        c.join()
    last = exp.figures()
    # The scrapes still waiting end within their 10 s.
    time.sleep(11)
    stop.set()
    sample.join()
    time.sleep(3)  # SIGTERM is enough for sleep; give the reaping a moment
    left = os.listdir(exp.tmpdir)
    lvm_left = marker_processes(marker)
    exp.stop()

    print(f"hung lvm, {minutes} min: {len(answers)} answers, {len(bad)} not a 500 "
          f"within 10.5 s, slowest {max(answers):.2f} s; most lvm alive at once "
          f"{most_alive[0]}; at minute 1 {first}, at the end {last}; "
          f"TMPDIR left {left}; lvm left {lvm_left}")
    ok = not bad and most_alive[0] <= 1 and not left and lvm_left == 0
    for key in ("threads", "fds", "rss_kb"):
        # A leak grows; fewer connections open at the last sample is no fault.
        if last[key] - first[key] > 0.1 * first[key]:
            print(f"  {key} grew more than 10 %")
            ok = False
    if bad:
        print(f"  first bad answers: {bad[:5]}")
    return ok


def piled_up_scrapes(binary, work):
    report = os.path.join(work, "medium.json")
    if os.path.exists(GEN_REPORT):
        subprocess.run([sys.executable, GEN_REPORT, "--preset", "medium", "-o", report],
                       check=True)
    else:
        # Without the bench's generator: the test fixture grown to 1,000 LVs.
        sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
        from harness import write_many_lv_report
        write_many_lv_report(report, 1000)
    lvm = f"#!/bin/bash\ncat {report}\n"

    def peak(concurrent, name):
        exp = Exporter(binary, os.path.join(work, name), lvm)
        statuses = []
        threads = [threading.Thread(target=lambda: statuses.append(exp.scrape()))
                   for _ in range(concurrent)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        hwm = status_kb(exp.proc.pid, "VmHWM")
        exp.stop()
        return hwm, statuses

    one, s1 = peak(1, "one")
    fifty, s50 = peak(50, "fifty")
    ok = s1 == [200] and s50 == [200] * 50 and fifty <= 2 * one
    print(f"medium report: peak RSS of one scrape {one} kB, of 50 concurrent "
          f"{fifty} kB ({fifty / one:.2f} x)")
    return ok


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--binary", default=os.path.join(ROOT, "build", "quorvane"))
    p.add_argument("--minutes", type=float, default=10)
    p.add_argument("--hung-only", action="store_true",
                   help="only the hung-lvm part (what CI runs)")
    args = p.parse_args()
    work = tempfile.mkdtemp(prefix="quorvane-soak-")
    try:
        ok = hung_lvm(args.binary, os.path.join(work, "hung"), args.minutes)
        if not args.hung_only:
            ok = piled_up_scrapes(args.binary, work) and ok
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
