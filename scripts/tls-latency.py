#!/usr/bin/env python3
"""What TLS costs a scrape: the same binary served twice, over plain HTTP and over
TLS (a certificate made here with the openssl command line), each scraped through
one kept-alive connection as Prometheus does, the scrapes interleaved so that the
machine's noise falls on both alike. A fake lvm first on PATH prints a small
report, so the figures are the exporter's and the transport's, not lvm's.

    python3 scripts/tls-latency.py [--binary build/quorvane] [--scrapes 200]
"""

import argparse
import http.client
import os
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPORT = os.path.join(ROOT, "tests", "fixtures", "e2e", "small-report.json")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(binary, home, web_config=None):
    os.makedirs(home)
    port = free_port()
    config = os.path.join(home, "quorvane.yaml")
    with open(config, "w") as f:
        f.write(f"address: 127.0.0.1\nport: {port}\n"
                f"log:\n  level: error\n  log_path: {home}/exporter.log\n")
        if web_config:
            f.write(f"web_config_file: {web_config}\n")
    env = dict(os.environ, PATH=os.path.join(os.path.dirname(home), "bin") + os.pathsep +
               os.environ.get("PATH", ""), TMPDIR=home)
    proc = subprocess.Popen([binary, "--config", config], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=open(f"{home}/stderr", "wb"))
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return proc, port
        except OSError:
            if proc.poll() is not None:
                sys.exit(f"{binary} exited: {open(home + '/stderr').read()}")
            time.sleep(0.05)
    proc.kill()
    sys.exit(f"{binary} did not listen")


def scrape(conn):
    t0 = time.perf_counter()
    conn.request("GET", "/metrics", headers={"Accept-Encoding": "gzip"})
    resp = conn.getresponse()
    body = resp.read()
    elapsed = time.perf_counter() - t0
    if resp.status != 200 or not body:
        sys.exit(f"scrape answered {resp.status}")
    return elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "quorvane"))
    ap.add_argument("--scrapes", type=int, default=200)
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="quorvane-tls-latency-")
    procs = []
    try:
        os.makedirs(os.path.join(tmp, "bin"))
        lvm = os.path.join(tmp, "bin", "lvm")
        with open(lvm, "w") as f:
            f.write(f"#!/bin/sh\ncat {REPORT}\n")
        os.chmod(lvm, 0o755)
        key, cert = os.path.join(tmp, "server.key"), os.path.join(tmp, "server.crt")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, capture_output=True)
        web = os.path.join(tmp, "web.yml")
        with open(web, "w") as f:
            f.write(f"tls_server_config:\n  cert_file: {cert}\n  key_file: {key}\n")

        plain_proc, plain_port = start(args.binary, os.path.join(tmp, "plain"))
        procs.append(plain_proc)
        tls_proc, tls_port = start(args.binary, os.path.join(tmp, "tls"), web)
        procs.append(tls_proc)

        ctx = ssl.create_default_context(cafile=cert)
        plain = http.client.HTTPConnection("127.0.0.1", plain_port, timeout=30)
        tls = http.client.HTTPSConnection("127.0.0.1", tls_port, timeout=30, context=ctx)
        # Warm-up, and the TLS handshake, outside the figures.
        for _ in range(5):
            scrape(plain)
            scrape(tls)
        t_plain, t_tls = [], []
        for i in range(args.scrapes):
            order = ((plain, t_plain), (tls, t_tls)) if i % 2 == 0 else \
                ((tls, t_tls), (plain, t_plain))
            for conn, times in order:
                times.append(scrape(conn))
        # One new TLS connection per scrape: what a scraper without keep-alive pays.
        t_fresh = []
        for _ in range(min(args.scrapes, 50)):
            conn = http.client.HTTPSConnection("127.0.0.1", tls_port, timeout=30, context=ctx)
            t_fresh.append(scrape(conn))
            conn.close()

        def line(name, times):
            ms = sorted(t * 1000 for t in times)
            p90 = ms[int(0.9 * (len(ms) - 1))]
            return (f"{name:<28} n={len(ms):<4} median={statistics.median(ms):7.3f} ms "
                    f"p90={p90:7.3f} ms")

        print(line("plain HTTP, keep-alive", t_plain))
        print(line("TLS 1.3, keep-alive", t_tls))
        print(line("TLS 1.3, new connection", t_fresh))
        print(f"TLS/plain median ratio (keep-alive): "
              f"{statistics.median(t_tls) / statistics.median(t_plain):.3f}")
    finally:
        for p in procs:
            p.terminate()
            p.wait(timeout=10)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
