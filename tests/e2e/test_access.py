"""Access control from a web configuration file: TLS with Python's ssl and curl,
client certificates for each client_auth_type, certificate renewal in place,
broken files at start and at run time, basic auth and extra headers on every
route, and a real Prometheus scraping over HTTPS with basic auth. A file that
does not read or validate stops the service before it listens, with exit
status 1 and the line at fault.

Certificates are made by the test with the openssl command line.
"""

import base64
import http.client
import json
import os
import shutil
import socket
import ssl
import subprocess
import time
import unittest
import urllib.request

from harness import ServiceTest, free_port, report_lvm, wait_until, write_many_lv_report

ROUTES = ["/metrics", "/", "/favicon.ico", "/healthz", "/nowhere"]


def run(*argv, **kwargs):
    return subprocess.run(argv, check=True, capture_output=True, **kwargs)


class Pki:
    """Authorities and certificates (EC P-256) in one folder."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)

    def path(self, name):
        return os.path.join(self.folder, name)

    def ca(self, name):
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-keyout", self.path(name + ".key"), "-out", self.path(name + ".crt"),
            "-days", "2", "-subj", "/CN=" + name,
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        return self.path(name + ".crt")

    def issue(self, name, ca, sans, common_name=None):
        """A certificate signed by `ca` (None: self-signed); returns (cert, key)."""
        key, csr, crt = self.path(name + ".key"), self.path(name + ".csr"), self.path(name + ".crt")
        run("openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + (common_name or name))
        ext = self.path(name + ".ext")
        with open(ext, "w") as f:
            f.write("basicConstraints=critical,CA:FALSE\n"
                    "extendedKeyUsage=serverAuth,clientAuth\n"
                    f"subjectAltName={','.join(sans)}\n")
        if ca is None:
            run("openssl", "x509", "-req", "-in", csr, "-key", key, "-out", crt, "-days", "2",
                "-extfile", ext)
        else:
            run("openssl", "x509", "-req", "-in", csr, "-CA", self.path(ca + ".crt"),
                "-CAkey", self.path(ca + ".key"), "-CAcreateserial", "-out", crt, "-days", "2",
                "-extfile", ext)
        return crt, key


class AccessTest(ServiceTest):

    def setUp(self):
        super().setUp()
        self.pki = Pki(os.path.join(self.tmp, "pki"))
        self.ca = self.pki.ca("server-ca")
        self.cert, self.key = self.pki.issue("server", "server-ca", ["DNS:localhost", "IP:127.0.0.1"])

    def web_config(self, text):
        path = os.path.join(self.tmp, "web.yml")
        with open(path, "w") as f:
            f.write(text)
        return path

    def tls_file(self, extra=""):
        return self.web_config(
            f"tls_server_config:\n  cert_file: {self.cert}\n  key_file: {self.key}\n" + extra)

    def start(self, web_path, **kwargs):
        return self.service(config=f"web_config_file: {web_path}\n", **kwargs).start(wait=True)

    def tls_context(self, client=None, max_version=None, min_version=None):
        ctx = ssl.create_default_context(cafile=self.ca)
        if client:
            ctx.load_cert_chain(*client)
        if max_version:
            ctx.maximum_version = max_version
        if min_version:
            ctx.minimum_version = min_version
        return ctx

    def https_get(self, svc, path="/healthz", ctx=None, headers=None):
        """(status, headers, body, negotiated version) or raises on a TLS failure."""
        conn = http.client.HTTPSConnection("127.0.0.1", svc.port, timeout=10,
                                           context=ctx or self.tls_context())
        try:
            conn.request("GET", path, headers=headers or {})
            resp = conn.getresponse()
            body = resp.read()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, body, \
                conn.sock.version()
        finally:
            conn.close()

    def served(self, svc, ctx):
        try:
            return self.https_get(svc, ctx=ctx)[0] == 200
        except (ssl.SSLError, ConnectionError, OSError):
            return False

    def peer_subject(self, svc):
        ctx = self.tls_context()
        with socket.create_connection(("127.0.0.1", svc.port), timeout=10) as raw:
            with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                return dict(x[0] for x in s.getpeercert()["subject"])["commonName"]

    # ---- TLS ----

    def test_tls_versions_and_the_listening_line(self):
        svc = self.start(self.tls_file())
        self.assertIn("[https://", svc.stdout())
        for version, name in ((ssl.TLSVersion.TLSv1_2, "TLSv1.2"),
                              (ssl.TLSVersion.TLSv1_3, "TLSv1.3")):
            status, _, body, got = self.https_get(svc, "/metrics",
                                                  self.tls_context(max_version=version))
            self.assertEqual(status, 200)
            self.assertIn(b"# TYPE lv_lv_size_bytes gauge", body)
            self.assertEqual(got, name)
        for flags in (["--tlsv1.2", "--tls-max", "1.2"], ["--tlsv1.3"]):
            curl = subprocess.run(["curl", "-sS", *flags, "--cacert", self.ca, "-o", "/dev/null",
                                   "-w", "%{http_code}", f"https://127.0.0.1:{svc.port}/metrics"],
                                  capture_output=True, text=True)
            self.assertEqual(curl.stdout, "200", (flags, curl.stderr))
        # Plain HTTP to a TLS port gets no answer.
        with self.assertRaises((http.client.HTTPException, ConnectionError, OSError)):
            status, _, _ = svc.get("/healthz")
            self.assertNotEqual(status, 200)

    def test_keep_alive_pipelining_and_a_streamed_answer_over_tls(self):
        report = os.path.join(self.tmp, "large-report.json")
        write_many_lv_report(report, 3000)
        svc = self.service(config=f"web_config_file: {self.tls_file()}\n",
                           fake_lvm=report_lvm(report)).start(wait=True)
        conn = http.client.HTTPSConnection("127.0.0.1", svc.port, timeout=30,
                                           context=self.tls_context())
        try:
            for path in ("/healthz", "/metrics", "/healthz"):
                conn.request("GET", path)
                resp = conn.getresponse()
                body = resp.read()
                self.assertEqual(resp.status, 200, path)
                if path == "/metrics":
                    # Beyond the size held whole: chunked through TLS.
                    self.assertEqual(resp.getheader("Transfer-Encoding"), "chunked")
                    self.assertGreater(len(body), 1 << 20)
                    self.assertTrue(body.endswith(b"\n"))
            # Two requests in two TLS records sent at once: the second waits
            # inside the TLS stream, not on the socket, when the first is
            # answered.
            conn.sock.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
            conn.sock.sendall(b"GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                chunk = conn.sock.recv(65536)
                if not chunk:
                    break
                data += chunk
            self.assertEqual(data.count(b"HTTP/1.1 200 OK"), 1, data)
            self.assertEqual(data.count(b"HTTP/1.1 404 Not Found"), 1, data)
        finally:
            conn.close()

    def test_bare_lf_requests_and_the_connection_cap_over_tls(self):
        svc = self.service(config=f"web_config_file: {self.tls_file()}\n"
                                  "http:\n  max_connections: 2\n").start(wait=True)
        # Connections that never start their handshake wait like any other.
        silent = []
        for _ in range(2):
            silent.append(socket.create_connection(("127.0.0.1", svc.port), timeout=10))
            time.sleep(0.1)  # their order plain
        with socket.create_connection(("127.0.0.1", svc.port), timeout=10) as raw:
            with self.tls_context().wrap_socket(raw, server_hostname="localhost") as s:
                s.sendall(b"GET /healthz HTTP/1.1\nHost: x\n\n"
                          b"GET /nowhere HTTP/1.1\nHost: x\nConnection: close\n\n")
                data = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
        self.assertEqual(data.count(b"HTTP/1.1 200 OK"), 1, data)
        self.assertEqual(data.count(b"HTTP/1.1 404 Not Found"), 1, data)
        # At the cap, the TLS client got in by closing the first silent one.
        silent[0].settimeout(5)
        self.assertEqual(silent[0].recv(1), b"")
        self.assertEqual(self.https_get(svc)[0], 200)
        for s in silent:
            s.close()

    def test_min_version_tls13_refuses_a_tls12_client(self):
        svc = self.start(self.tls_file("  min_version: TLS13\n"))
        self.assertFalse(self.served(svc, self.tls_context(max_version=ssl.TLSVersion.TLSv1_2)))
        self.assertTrue(self.served(svc, self.tls_context()))

    def test_client_auth_types(self):
        self.pki.ca("client-ca")
        self.pki.ca("other-ca")
        good = self.pki.issue("client", "client-ca", ["DNS:scraper.example"])
        wrong_ca = self.pki.issue("wrong", "other-ca", ["DNS:scraper.example"])
        self_signed = self.pki.issue("self", None, ["DNS:scraper.example"])
        client_ca = self.pki.path("client-ca.crt")
        # Served with: none, good, wrong authority, self-signed.
        cases = {
            "NoClientCert": (True, True, True, True),
            "RequestClientCert": (True, True, True, True),
            "RequireAnyClientCert": (False, True, True, True),
            "VerifyClientCertIfGiven": (True, True, False, False),
            "RequireAndVerifyClientCert": (False, True, False, False),
        }
        for mode, want in cases.items():
            with self.subTest(mode=mode):
                ca_line = f"  client_ca_file: {client_ca}\n" if "Verify" in mode else ""
                svc = self.start(self.tls_file(f"  client_auth_type: {mode}\n" + ca_line))
                got = tuple(self.served(svc, self.tls_context(client=c))
                            for c in (None, good, wrong_ca, self_signed))
                self.assertEqual(got, want)
                svc.stop()

    def test_client_allowed_sans(self):
        self.pki.ca("client-ca")
        allowed = self.pki.issue("allowed", "client-ca", ["DNS:scraper.example", "IP:10.0.0.7"])
        other = self.pki.issue("other", "client-ca", ["DNS:intruder.example"])
        svc = self.start(self.tls_file(
            "  client_auth_type: RequireAndVerifyClientCert\n"
            f"  client_ca_file: {self.pki.path('client-ca.crt')}\n"
            "  client_allowed_sans: [scraper.example]\n"))
        self.assertTrue(self.served(svc, self.tls_context(client=allowed)))
        self.assertFalse(self.served(svc, self.tls_context(client=other)))

    def test_certificate_renewed_in_place(self):
        web = self.tls_file()
        svc = self.start(web)
        self.assertEqual(self.peer_subject(svc), "server")
        before = os.stat(web)
        renewed_cert, renewed_key = self.pki.issue("renewed", "server-ca",
                                                   ["DNS:localhost", "IP:127.0.0.1"])
        # In place: same files, same inodes, the web configuration untouched.
        for src, dst in ((renewed_cert, self.cert), (renewed_key, self.key)):
            with open(src, "rb") as f, open(dst, "r+b") as out:
                data = f.read()
                out.seek(0)
                out.write(data)
                out.truncate()
        self.assertTrue(wait_until(lambda: self.peer_subject(svc) == "renewed", timeout=10))
        self.assertEqual(os.stat(web).st_mtime_ns, before.st_mtime_ns)

    def test_broken_file_at_run_time_leaves_the_old_one(self):
        web = self.tls_file()
        svc = self.start(web)
        with open(web, "a") as f:
            f.write("  min_version: TLS10\n")
        # Each new connection may trigger the check; every one is served.
        refused = "TLS versions below 1.2 are not supported"
        self.assertTrue(wait_until(
            lambda: self.served(svc, self.tls_context()) and refused in svc.log(), timeout=10))
        self.assertTrue(self.served(svc, self.tls_context()))
        self.assertEqual(svc.log().count(refused), 1)

    # ---- basic auth and headers ----

    def hash_of(self, password):
        out = run("htpasswd", "-nbBC", "4", "", password, text=True).stdout
        return out.strip().lstrip(":")

    def auth_file(self, tls=True):
        text = ("basic_auth_users:\n"
                f"  alice: {self.hash_of('wonderland')}\n"
                "http_server_config:\n"
                "  headers:\n"
                "    X-Content-Type-Options: nosniff\n"
                "    Strict-Transport-Security: max-age=31536000\n")
        if tls:
            text = f"tls_server_config:\n  cert_file: {self.cert}\n  key_file: {self.key}\n" + text
        return self.web_config(text)

    @staticmethod
    def basic(user, password):
        return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()

    def test_basic_auth_on_every_route_over_tls(self):
        if shutil.which("htpasswd") is None:
            self.skipTest("htpasswd (apache2-utils) is not installed")
        svc = self.start(self.auth_file())
        cases = [
            ("right", {"Authorization": self.basic("alice", "wonderland")}, True),
            ("wrong password", {"Authorization": self.basic("alice", "x")}, False),
            ("unknown user", {"Authorization": self.basic("mallory", "wonderland")}, False),
            ("no header", {}, False),
            ("malformed", {"Authorization": "Basic !!!"}, False),
            ("other scheme", {"Authorization": "Bearer abc"}, False),
        ]
        for name, headers, ok in cases:
            for route in ROUTES:
                with self.subTest(case=name, route=route):
                    status, got, body, _ = self.https_get(svc, route, headers=headers)
                    self.assertEqual(got.get("x-content-type-options"), "nosniff")
                    self.assertEqual(got.get("strict-transport-security"), "max-age=31536000")
                    if ok:
                        self.assertNotEqual(status, 401)
                    else:
                        self.assertEqual(status, 401)
                        self.assertEqual(got.get("www-authenticate"), "Basic")
                        self.assertNotIn(b"alice", body)
                        self.assertNotIn(b"mallory", body)
        log = svc.log()
        self.assertIn("mallory", log)
        self.assertNotIn("wonderland", log)

    def test_basic_auth_over_plain_http(self):
        if shutil.which("htpasswd") is None:
            self.skipTest("htpasswd (apache2-utils) is not installed")
        svc = self.start(self.auth_file(tls=False))
        self.assertEqual(svc.get("/metrics")[0], 401)
        status, _, body = svc.get("/metrics",
                                  {"Authorization": self.basic("alice", "wonderland")})
        self.assertEqual(status, 200)
        self.assertIn(b"# TYPE lv_lv_size_bytes gauge", body)
        # A request the server refuses before any route still gets the headers.
        with socket.create_connection(("127.0.0.1", svc.port), timeout=10) as raw:
            raw.sendall(b"GET / HTTP/1.1\r\n\r\n")
            answer = b""
            while chunk := raw.recv(65536):
                answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 400 "), answer)
        self.assertIn(b"\r\nX-Content-Type-Options: nosniff\r\n", answer)

    # ---- a real Prometheus ----

    def test_prometheus_scrapes_over_https_with_basic_auth(self):
        if shutil.which("prometheus") is None or shutil.which("htpasswd") is None:
            self.skipTest("prometheus or htpasswd is not installed")
        svc = self.start(self.auth_file())
        prom_port = free_port()
        home = os.path.join(self.tmp, "prometheus")
        os.makedirs(home)
        password_file = os.path.join(home, "password")
        with open(password_file, "w") as f:
            f.write("wonderland")
        jobs = []
        for job, password in (("right", "password_file: " + password_file),
                              ("wrong", "password: nope")):
            jobs.append(f"""
  - job_name: {job}
    scrape_interval: 1s
    scheme: https
    tls_config:
      ca_file: {self.ca}
    basic_auth:
      username: alice
      {password}
    static_configs:
      - targets: ["127.0.0.1:{svc.port}"]
""")
        config = os.path.join(home, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\nscrape_configs:" + "".join(jobs))
        proc = subprocess.Popen(
            ["prometheus", f"--config.file={config}", f"--storage.tsdb.path={home}/data",
             f"--web.listen-address=127.0.0.1:{prom_port}"],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(home, "log"), "wb"))
        try:
            def up():
                url = f"http://127.0.0.1:{prom_port}/api/v1/query?query=up"
                try:
                    with urllib.request.urlopen(url, timeout=2) as r:
                        result = json.load(r)["data"]["result"]
                except OSError:
                    return {}
                return {s["metric"]["job"]: s["value"][1] for s in result}

            self.assertTrue(wait_until(lambda: len(up()) == 2, timeout=60),
                            open(os.path.join(home, "log")).read()[-2000:])
            # A first scrape can miss Prometheus' one-second timeout on a busy
            # machine; the job with the right password must come up all the
            # same, beside the one that keeps failing from the same address.
            wait_until(lambda: up() == {"right": "1", "wrong": "0"}, timeout=30)
            self.assertEqual(up(), {"right": "1", "wrong": "0"})
        finally:
            proc.terminate()
            proc.wait(timeout=30)


class StartRefusalTest(ServiceTest):

    def web_config(self, text):
        path = os.path.join(self.tmp, "web.yml")
        with open(path, "w") as f:
            f.write(text)
        return path

    def assert_refused(self, config, message):
        svc = self.service(config=config)
        svc.start(wait=False)
        self.assertEqual(svc.wait(), 1)
        self.assertIn(message, svc.stderr())
        self.assertNotIn("Listening and serving", svc.stdout())
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", svc.port), timeout=1).close()

    def test_files_that_do_not_validate(self):
        cases = {
            "unknown key": ("tls_server_config:\n  cert_file: a\n  key_fil: b\n",
                            'line 3: unknown key "key_fil" in tls_server_config'),
            "old TLS": ("tls_server_config:\n  cert_file: a\n  key_file: b\n  min_version: TLS11\n",
                        "line 4: TLS versions below 1.2 are not supported"),
            "not bcrypt": ("basic_auth_users:\n  alice: $6$salt$abc\n",
                           'line 2: the hash of user "alice" is not a bcrypt hash'),
            "reserved header": ("http_server_config:\n  headers:\n    content-type: x\n",
                                'line 3: header "content-type" may not be set'),
            "empty": ("", "the file holds no configuration"),
        }
        for name, (text, message) in cases.items():
            with self.subTest(name):
                path = self.web_config(text)
                self.assert_refused(f"web_config_file: {path}\n",
                                    f"web configuration file {path}: {message}")

    def test_files_that_do_not_read(self):
        missing = os.path.join(self.tmp, "none.yml")
        self.assert_refused(f"web_config_file: {missing}\n",
                            f"web configuration: open {missing}: no such file or directory")
        nokey = self.web_config("tls_server_config:\n  cert_file: a.crt\n  key_file: a.key\n")
        self.assert_refused(f"web_config_file: {nokey}\n",
                            f"open {self.tmp}/a.crt: no such file or directory")

    def test_a_value_that_is_no_text(self):
        self.assert_refused("web_config_file: [a, b]\n",
                            "web_config_file cannot be read from the configuration file")


if __name__ == "__main__":
    unittest.main()
