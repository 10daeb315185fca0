"""The HTTP front against slow, idle, greedy and malformed clients, with its limits
set small through the configuration so that each case takes a fraction of a second."""

import os
import socket
import threading
import time
import unittest

from harness import SMALL_REPORT, ServiceTest, wait_until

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


def answer(sock, seconds=5):
    sock.settimeout(seconds)
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = sock.recv(65536)
        if not chunk:
            break
        got += chunk
    return got


class SlowAndIdleClients(ServiceTest):
    def setUp(self):
        super().setUp()
        self.svc = self.service(config=LIMITS).start()
        wait_until(lambda: False, timeout=0.3)  # the readiness probe's connection ends
        self.before = counts(self.svc.proc.pid)

    def tearDown(self):
        # Descriptors and threads back to where they were.
        ok = wait_until(lambda: counts(self.svc.proc.pid) == self.before, timeout=10)
        self.assertTrue(ok, f"{counts(self.svc.proc.pid)} != {self.before}")
        super().tearDown()

    def test_silent_and_trickling_connections_are_closed(self):
        silent = [raw(self.svc.port) for _ in range(20)]
        trickle = raw(self.svc.port)
        request = b"GET /metrics HTTP/1.1\r\nHost: h\r\nX-Slow: "
        cut = False
        start = time.monotonic()
        for i in range(100):
            try:
                trickle.sendall(request[i % len(request):][:1])
            except OSError:
                cut = True
                break
            time.sleep(0.05)
        self.assertTrue(cut, "a trickling client kept its connection")
        self.assertLess(time.monotonic() - start, 4)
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
