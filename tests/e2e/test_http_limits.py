"""The HTTP front against slow, idle, greedy and malformed clients, with its limits
set small through the configuration so that each case takes a fraction of a second."""

import os
import re
import socket
import threading
import time
import unittest

from harness import SMALL_REPORT, ServiceTest, peer_has_read_all, wait_until

LIMITS = """
http:
  read_header_timeout: 300ms
  idle_timeout: 300ms
  write_timeout: 300ms
  max_requests: 1
"""


def counts(pid):
    return len(os.listdir(f"/proc/{pid}/fd")), len(os.listdir(f"/proc/{pid}/task"))


def closed_within(sock, seconds):
    """True when the peer ends the connection (EOF or reset) within seconds."""
    sock.settimeout(seconds)
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def raw(port, data=b""):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    if data:
        s.sendall(data)
    return s


def read_answer(sock, rest=b"", seconds=5):
    """One whole answer framed by Content-Length: (status line, body, bytes after it)."""
    sock.settimeout(seconds)
    got = rest
    while b"\r\n\r\n" not in got:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError(f"connection ended inside a head: {got[:200]!r}")
        got += chunk
    head, _, got = got.partition(b"\r\n\r\n")
    length = int(re.search(rb"(?im)^content-length: *(\d+)", head).group(1))
    while len(got) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("connection ended inside a body")
        got += chunk
    return head.split(b"\r\n", 1)[0], got[:length], got[length:]


def answer(sock, seconds=5):
    sock.settimeout(seconds)
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = sock.recv(65536)
        if not chunk:
            break
        got += chunk
    return got


class CountedService(ServiceTest):
    """One service per test, started on CONFIG; its descriptors and threads
    must be back where they were when the test ends."""
    CONFIG = ""

    def setUp(self):
        super().setUp()
        self.svc = self.service(config=self.CONFIG).start()
        wait_until(lambda: False, timeout=0.3)  # the readiness probe's connection ends
        self.before = counts(self.svc.proc.pid)

    def tearDown(self):
        ok = wait_until(lambda: counts(self.svc.proc.pid) == self.before, timeout=10)
        self.assertTrue(ok, f"{counts(self.svc.proc.pid)} != {self.before}")
        super().tearDown()


class SlowAndIdleClients(CountedService):
    CONFIG = LIMITS

    def test_silent_and_trickling_connections_are_closed(self):
        silent = [raw(self.svc.port) for _ in range(20)]
        trickle = raw(self.svc.port)
        request = b"GET /metrics HTTP/1.1\r\nHost: h\r\nX-Slow: "
        cut = False
        start = time.monotonic()
        # A byte every 50 ms for up to 30 s: the 300 ms header deadline must
        # cut it long before, however loaded the machine.
        for i in range(600):
            try:
                trickle.sendall(request[i % len(request):][:1])
            except OSError:
                cut = True
                break
            time.sleep(0.05)
        self.assertTrue(cut, "a trickling client kept its connection")
        self.assertLess(time.monotonic() - start, 15)
        for s in silent:
            self.assertTrue(closed_within(s, 5))
            s.close()
        trickle.close()
        self.assertEqual(self.svc.get("/healthz")[0], 200)

    def test_idle_keep_alive_connection_is_closed(self):
        s = raw(self.svc.port, b"GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n")
        self.assertIn(b"200 OK", answer(s))
        self.assertTrue(closed_within(s, 5))
        s.close()

    def test_client_that_reads_nothing_is_dropped(self):
        # A large answer never read: the write stalls and the limit frees it.
        s = raw(self.svc.port, b"GET /metrics HTTP/1.1\r\nHost: h\r\n\r\n" * 50)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        time.sleep(1.5)
        self.assertTrue(closed_within(s, 10))
        s.close()


class MalformedRequests(ServiceTest):
    def setUp(self):
        super().setUp()
        self.svc = self.service(config=LIMITS).start()

    def test_transfer_codings_other_than_chunked(self):
        smuggled = b"GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n"
        for codings, status in [(b"xchunked", b"501"), (b"chunked, identity", b"501"),
                                (b"chunked,", b"400")]:
            with self.subTest(codings=codings):
                s = raw(self.svc.port, b"POST /metrics HTTP/1.1\r\nHost: h\r\n"
                        b"Transfer-Encoding: " + codings + b"\r\n\r\n" + smuggled)
                got = answer(s)
                self.assertTrue(got.startswith(b"HTTP/1.1 " + status), got)
                self.assertTrue(closed_within(s, 5))
                s.close()


class HeadsAndLineEnds(ServiceTest):
    def setUp(self):
        super().setUp()
        self.svc = self.service(config=LIMITS).start()

    def test_header_line_over_its_limit_is_431_and_one_log_line(self):
        s = raw(self.svc.port, b"GET /healthz HTTP/1.1\r\nHost: h\r\nX-Long: "
                + b"a" * 70000 + b"\r\n\r\n")
        port = s.getsockname()[1]
        got = answer(s)
        self.assertTrue(got.startswith(b"HTTP/1.1 431 Request Header Fields Too Large"), got)
        self.assertIn(b"Connection: close", got)
        self.assertTrue(closed_within(s, 5))
        s.close()
        self.assertTrue(wait_until(lambda: "too large" in self.svc.log(), timeout=5))
        lines = [l for l in self.svc.log().splitlines() if "too large" in l]
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("[WARNING]", lines[0])
        self.assertIn(f"http: request header too large from 127.0.0.1:{port}: "
                      "a header line longer than 65536 bytes", lines[0])
        self.assertEqual(self.svc.get("/healthz")[0], 200)

    def test_bare_lf_requests_are_served_and_kept_alive(self):
        s = raw(self.svc.port, b"GET /metrics HTTP/1.1\nHost: h\n\n"
                               b"GET /healthz HTTP/1.1\nHost: h\n\n")
        status, body, rest = read_answer(s)
        self.assertEqual(status, b"HTTP/1.1 200 OK")
        self.assertIn(b"\nlv_lv_size_bytes{", body)
        status, body, rest = read_answer(s, rest)
        self.assertEqual(status, b"HTTP/1.1 200 OK")
        self.assertIn(b'"status":"ok"', body)
        # Still kept alive: a CRLF request on the same connection.
        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
        status, body, rest = read_answer(s, rest)
        self.assertEqual(status, b"HTTP/1.1 200 OK")
        self.assertTrue(closed_within(s, 5))
        s.close()
        # A CR alone ends no line.
        s = raw(self.svc.port, b"GET /healthz HTTP/1.1\rHost: h\r\n\r\n")
        self.assertTrue(answer(s).startswith(b"HTTP/1.1 400"))
        s.close()


CAP = """
http:
  read_header_timeout: 10s
  idle_timeout: 10s
  max_connections: 3
"""


class ConnectionCap(CountedService):
    CONFIG = CAP

    def healthz_answers(self):
        try:
            return self.svc.get("/healthz")[0] == 200
        except ConnectionError:
            return False

    def keep_alive(self):
        s = raw(self.svc.port, b"GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n")
        self.assertIn(b"200 OK", answer(s))
        return s

    def test_longest_idle_connection_makes_room_for_healthz(self):
        idle = []
        for _ in range(3):
            idle.append(self.keep_alive())
            time.sleep(0.1)
        oldest = idle[0].getsockname()[1]
        self.assertEqual(self.svc.get("/healthz")[0], 200)
        self.assertTrue(closed_within(idle[0], 5))
        # The others were left alone.
        for s in idle[1:]:
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n")
            self.assertIn(b"200 OK", answer(s))
        for s in idle:
            s.close()
        lines = [l for l in self.svc.log().splitlines() if "to make room" in l]
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("[DEBUG]", lines[0])
        self.assertIn(f"closed idle connection from 127.0.0.1:{oldest} ", lines[0])

    def test_with_every_connection_busy_a_newcomer_is_closed(self):
        busy = [raw(self.svc.port, b"GET /healthz HTTP/1.1\r\nHost: h\r\n") for _ in range(3)]
        # Busy once the service has read their unfinished heads.
        for s in busy:
            self.assertTrue(wait_until(lambda: peer_has_read_all(s), timeout=60))
        newcomer = raw(self.svc.port)
        self.assertTrue(closed_within(newcomer, 2))
        newcomer.close()
        # The busy ones lost nothing; once answered they wait, and make room.
        busy[0].sendall(b"\r\n")
        self.assertIn(b"200 OK", answer(busy[0]))
        # The answer can reach the client a moment before its connection
        # waits again; until then a newcomer still finds every one busy.
        self.assertTrue(wait_until(self.healthz_answers, timeout=5))
        self.assertTrue(closed_within(busy[0], 5))
        for s in busy[1:]:
            s.sendall(b"\r\n")
            self.assertIn(b"200 OK", answer(s))
        for s in busy:
            s.close()


class RequestsInFlight(ServiceTest):
    def test_beyond_the_cap_is_503_before_any_lvm_run(self):
        slow = f"#!/bin/bash\necho \"$*\" >> \"$QUORVANE_LVM_CALLS\"\nsleep 1\ncat {SMALL_REPORT}\n"
        svc = self.service(config=LIMITS, fake_lvm=slow).start()
        first = {}
        t = threading.Thread(target=lambda: first.update(r=svc.get("/metrics")))
        t.start()
        self.assertTrue(wait_until(lambda: len(svc.lvm_calls()) >= 1, timeout=10))
        calls = len(svc.lvm_calls())
        status, headers, body = svc.get("/metrics")
        self.assertEqual(status, 503)
        self.assertIn(b"Limit of concurrent requests reached (1)", body)
        t.join(30)
        self.assertEqual(first["r"][0], 200)
        # The refused scrape started no lvm run of its own.
        self.assertEqual(len(svc.lvm_calls()), 4)
        self.assertGreaterEqual(calls, 1)
        self.assertEqual(svc.get("/metrics")[0], 200)


if __name__ == "__main__":
    unittest.main()
