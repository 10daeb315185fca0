"""Clients without a password who try to hurt the service: endless trailers, a
flood of wrong passwords, credentials changed under a kept-alive connection, an
lvm that writes without end, and signals the service must survive.

Figures (resident memory, scrape latency) are printed for the record; the
assertions are about behaviour, since the machine's speed is not the service's.
"""

import base64
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
import unittest

from harness import SMALL_REPORT, ServiceTest, wait_until


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def rss_kib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def read_answer(sock):
    """Reads until the server closes; returns the bytes."""
    data = b""
    try:
        while chunk := sock.recv(65536):
            data += chunk
    except (ConnectionResetError, socket.timeout):
        pass
    return data


class TrailerFlood(ServiceTest):
    def flood(self, port, sent, answers):
        """Sends a chunked body and then trailer lines without end, until the
        server stops taking them (bounded at 300 MB)."""
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.sendall(b"POST /metrics HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                      b"3\r\nabc\r\n0\r\n")
            line = b"X-T: " + b"t" * 1000 + b"\r\n"
            block = line * 1000  # about 1 MB
            total = 0
            try:
                while total < 300 * 1000 * 1000:
                    s.sendall(block)
                    total += len(block)
            except (BrokenPipeError, ConnectionResetError, socket.timeout):
                pass
            sent.append(total)
            answers.append(read_answer(s))

    def test_trailers_are_bounded_and_refused_431(self):
        svc = self.service().start()
        before = rss_kib(svc.proc.pid)
        sent, answers = [], []
        threads = [threading.Thread(target=self.flood, args=(svc.port, sent, answers))
                   for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
        peak = rss_kib(svc.proc.pid, "VmHWM")
        print(f"\ntrailer flood: 3 connections, sent {[n // 1000 for n in sent]} kB each "
              f"before the server stopped reading; RSS {before} KiB before, "
              f"peak {peak} KiB, now {rss_kib(svc.proc.pid)} KiB")
        self.assertEqual(len(sent), 3)
        for total, answer in zip(sent, answers):
            # The head limit is 1 MiB: the server stops reading soon after,
            # with the kernel's socket buffers on top.
            self.assertLess(total, 40 * 1000 * 1000)
            self.assertTrue(answer.startswith(b"HTTP/1.1 431 "), answer[:100])
        self.assertLess(peak, 512 * 1024, "peak resident memory")
        self.assertEqual(svc.log().count("http: request header too large from 127.0.0.1:"), 3)
        self.assertEqual(svc.get("/metrics")[0], 200)

    def test_unfinished_heads_are_capped_together(self):
        svc = self.service(config="http:\n  max_pending_bytes: 2MiB\n").start()
        socks = []
        try:
            # Five heads of 700 kB each, unfinished: at most two fit together.
            for _ in range(5):
                s = socket.create_connection(("127.0.0.1", svc.port), timeout=10)
                s.sendall(b"GET /metrics HTTP/1.1\r\nHost: h\r\n" +
                          (b"X: " + b"v" * 60000 + b"\r\n") * 12)
                socks.append(s)
            self.assertTrue(wait_until(
                lambda: svc.log().count("bytes of an unfinished request (max_pending_bytes "
                                        "2097152)") >= 3, timeout=20), svc.log())
            self.assertEqual(svc.get("/metrics")[0], 200)
        finally:
            for s in socks:
                s.close()

    def test_body_on_a_route_that_takes_none_is_cut_short(self):
        svc = self.service().start()
        with socket.create_connection(("127.0.0.1", svc.port), timeout=30) as s:
            s.sendall(b"POST /metrics HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n")
            chunk = b"10000\r\n" + b"b" * 0x10000 + b"\r\n"
            sent = 0
            try:
                for _ in range(1000):
                    s.sendall(chunk)
                    sent += len(chunk)
            except (BrokenPipeError, ConnectionResetError):
                pass
            answer = read_answer(s)
        self.assertTrue(answer.startswith(b"HTTP/1.1 413 "), answer[:100])
        self.assertLess(sent, 40 * 1000 * 1000)


class StalledHeads(ServiceTest):
    def test_half_heads_do_not_lock_out_a_normal_client(self):
        svc = self.service(config="http:\n  max_connections: 20\n").start()
        stop = threading.Event()

        def stall():
            # Half a request line, and again each time the server closes it.
            while not stop.is_set():
                try:
                    with socket.create_connection(("127.0.0.1", svc.port), timeout=1) as s:
                        s.sendall(b"GET /met")
                        while not stop.is_set():
                            try:
                                if s.recv(1) == b"":
                                    break
                            except socket.timeout:
                                continue
                except OSError:
                    time.sleep(0.05)

        threads = [threading.Thread(target=stall) for _ in range(20)]
        for t in threads:
            t.start()
        answered = refused = 0
        try:
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and answered < 3:
                try:
                    status, _, _ = svc.get("/healthz")
                    answered += status == 200
                except OSError:
                    refused += 1
                    time.sleep(0.1)
        finally:
            stop.set()
            for t in threads:
                t.join(timeout=10)
        print(f"\nhalf-head flood of 20 at max_connections 20: {answered} answers, "
              f"{refused} refusals")
        self.assertEqual(answered, 3)


class AuthService(ServiceTest):
    """A service under basic auth from a web configuration file."""

    def setUp(self):
        super().setUp()
        if shutil.which("htpasswd") is None:
            self.skipTest("htpasswd (apache2-utils) is not installed")

    def hash_of(self, password, cost=10):
        out = subprocess.run(["htpasswd", "-nbBC", str(cost), "", password],
                             check=True, capture_output=True, text=True).stdout
        return out.strip().lstrip(":")

    def web_config(self, text):
        path = os.path.join(self.tmp, "web.yml")
        with open(path + ".new", "w") as f:
            f.write(text)
        os.replace(path + ".new", path)
        return path



# The attacker: 200 connections at once, each sending a wrong password of its
# own and connecting again as soon as it is answered, until SIGTERM; then the
# answers' status codes as JSON. One process of asyncio, so that the timed
# scrapes of the test process do not wait for its threads.
ATTACKER = r"""
import asyncio, base64, json, signal, sys

async def main(port, count):
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    seen = {}

    async def attack(n):
        auth = base64.b64encode(f"alice:x{n}".encode()).decode()
        request = (f"GET /metrics HTTP/1.1\r\nHost: h\r\n"
                   f"Authorization: Basic {auth}\r\n\r\n").encode()
        while not stop.is_set():
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", port)
                writer.write(request)
                status = (await asyncio.wait_for(reader.read(64), 10))[9:12].decode()
                writer.close()
            except (OSError, asyncio.TimeoutError):
                status = "err"
            seen[status] = seen.get(status, 0) + 1

    tasks = [asyncio.create_task(attack(n)) for n in range(count)]
    print("ready", flush=True)
    await stop.wait()
    await asyncio.wait(tasks, timeout=20)
    print(json.dumps(seen), flush=True)

asyncio.run(main(int(sys.argv[1]), int(sys.argv[2])))
"""


class PasswordFlood(AuthService):
    def timed_scrape(self, svc, headers):
        start = time.monotonic()
        status, _, _ = svc.get("/metrics", headers)
        return status, time.monotonic() - start

    def test_wrong_passwords_leave_valid_scrapes_alone(self):
        web = self.web_config(f"basic_auth_users:\n  alice: {self.hash_of('wonderland')}\n")
        svc = self.service(config=f"web_config_file: {web}\n").start()
        good = {"Authorization": basic("alice", "wonderland")}
        self.assertEqual(svc.get("/metrics", good)[0], 200)  # now remembered
        quiet = [self.timed_scrape(svc, good)[1] for _ in range(10)]

        attacker = subprocess.Popen([sys.executable, "-c", ATTACKER, str(svc.port), "200"],
                                    stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(attacker.stdout.readline().strip(), "ready")
            time.sleep(1)
            flooded, reloaded = [], []
            for _ in range(10):
                status, took = self.timed_scrape(svc, good)
                self.assertEqual(status, 200)
                flooded.append(took)
            # A reload keeps alice's verified password: the next scrapes need
            # no bcrypt either.
            self.web_config(f"basic_auth_users:\n  alice: "
                            f"{svc_hash(web)}\n  bob: {self.hash_of('b', 4)}\n")
            self.assertTrue(wait_until(
                lambda: "Web configuration reloaded" in svc.log(), timeout=10))
            for _ in range(10):
                status, took = self.timed_scrape(svc, good)
                self.assertEqual(status, 200)
                reloaded.append(took)
            # The checks run at nice 19: on a machine busy with other work the
            # back-off may take a while to begin.
            backed_off = wait_until(lambda: "too many failed password checks, not checked"
                                    in svc.log(), timeout=60)
        finally:
            attacker.terminate()
            out, _ = attacker.communicate(timeout=60)
        refusals = json.loads(out.strip().splitlines()[-1])
        ms = lambda xs: f"median {statistics.median(xs)*1000:.1f} ms, max {max(xs)*1000:.1f} ms"
        print(f"\npassword flood: 200 connections; valid scrapes quiet {ms(quiet)}; "
              f"flooded {ms(flooded)}; right after a reload {ms(reloaded)}; "
              f"attackers got {refusals}")
        self.assertTrue(backed_off, "the flood's address was never backed off")
        self.assertIn("401", refusals)
        # The latency ratio is a figure for the record (scripts and docs), not an
        # assertion: on a shared two-core machine it moves with everything else
        # that runs. What the flood must never do is what it did before the
        # checks had their own bounded pool: push a valid scrape towards
        # Prometheus' 10 s scrape timeout, so that `up` drops.
        for name, took in (("flooded", flooded), ("after the reload", reloaded)):
            self.assertLess(max(took), 5.0, f"{name}: slowest scrape ({ms(took)})")

    def test_changed_and_removed_users_fail_on_a_kept_alive_connection(self):
        import http.client
        web = self.web_config(f"basic_auth_users:\n  alice: {self.hash_of('one', 4)}\n"
                              f"  bob: {self.hash_of('b', 4)}\n")
        svc = self.service(config=f"web_config_file: {web}\n").start()
        conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=10)
        alice = {"Authorization": basic("alice", "one")}
        bob = {"Authorization": basic("bob", "b")}

        def get(headers):
            conn.request("GET", "/metrics", headers=headers)
            resp = conn.getresponse()
            resp.read()
            return resp.status

        self.assertEqual(get(alice), 200)
        sock = conn.sock
        self.web_config(f"basic_auth_users:\n  alice: {self.hash_of('two', 4)}\n"
                        f"  bob: {self.hash_of('b', 4)}\n")
        self.assertTrue(wait_until(lambda: get(alice) == 401, timeout=10))
        self.assertIs(conn.sock, sock, "the same kept-alive connection")
        self.assertEqual(get(bob), 200)
        self.web_config(f"basic_auth_users:\n  alice: {self.hash_of('two', 4)}\n")
        self.assertTrue(wait_until(lambda: get(bob) == 401, timeout=10))
        conn.close()


class LongNames(AuthService):
    def test_log_keeps_its_start_after_10000_long_names(self):
        web = self.web_config(f"basic_auth_users:\n  alice: {self.hash_of('a', 4)}\n")
        svc = self.service(config=f"web_config_file: {web}\n").start()
        start_line = "Server is running on"
        self.assertTrue(wait_until(lambda: start_line in svc.log(), timeout=10))
        name = "n" * 30000
        request = (f"GET /metrics HTTP/1.1\r\nHost: h\r\n"
                   f"Authorization: {basic(name, 'x')}\r\n\r\n").encode()

        def send(count):
            done = 0
            while done < count:
                with socket.create_connection(("127.0.0.1", svc.port), timeout=30) as s:
                    f = s.makefile("rb")
                    for _ in range(count - done):
                        s.sendall(request)
                        status = f.readline()
                        if not status:
                            break
                        length = 0
                        while (line := f.readline()) not in (b"\r\n", b""):
                            if line.lower().startswith(b"content-length:"):
                                length = int(line.split(b":")[1])
                        f.read(length)
                        done += 1

        threads = [threading.Thread(target=send, args=(2500,)) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=300)
        log = svc.log()
        logs = os.path.dirname(svc.log_path)
        total = sum(os.path.getsize(os.path.join(logs, f)) for f in os.listdir(logs))
        print(f"\n10000 requests with 30 kB user names: log files hold {total} bytes")
        self.assertIn(start_line, log)
        self.assertIn("more refused request lines were dropped (at most 10 a second)", log)
        self.assertLess(max(len(line) for line in log.splitlines()), 4096 + 200)
        self.assertLess(total, 5 * 1000 * 1000)


def svc_hash(web):
    """alice's hash as the web configuration file holds it."""
    with open(web) as f:
        for line in f:
            if line.strip().startswith("alice:"):
                return line.split(":", 1)[1].strip()
    return ""


class RunawayLvm(ServiceTest):
    def test_report_file_stops_growing_at_the_limit(self):
        sizes = os.path.join(self.tmp, "sizes")
        fake = f"""#!/bin/bash
head -c 100000000 /dev/zero
stat -L -c %s /proc/self/fd/1 >> {sizes}
"""
        svc = self.service(fake_lvm=fake,
                           config="lvm:\n  max_report_size: 1MiB\n  timeout: 20s\n").start()
        status, _, body = svc.get("/metrics")
        self.assertEqual(status, 500, body)
        self.assertIn(b"lvm report larger than 1MiB", body)
        with open(sizes) as f:
            grown = [int(x) for x in f.read().split()]
        self.assertTrue(grown)
        for size in grown:
            self.assertLessEqual(size, 1024 * 1024 + 1)
        self.assertIsNone(svc.proc.poll())


def gone(pid):
    """True once pid has ended (a zombie counts: it runs no more)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return True


def read_pids(path):
    try:
        with open(path) as f:
            return [int(x) for x in f.read().split()]
    except FileNotFoundError:
        return []


class LvmChildren(ServiceTest):
    def fake(self, body):
        return f"""#!/bin/bash
echo "$*" >> "$QUORVANE_LVM_CALLS"
{body}
"""

    def test_grandchild_holding_stderr_does_not_fail_the_scrape(self):
        pids = os.path.join(self.tmp, "pids")
        svc = self.service(
            fake_lvm=self.fake(f"sleep 60 >/dev/null </dev/null &\necho $! >> {pids}\n"
                               f"cat {SMALL_REPORT}"),
            config="lvm:\n  timeout: 30s\n").start()
        start = time.monotonic()
        status, _, body = svc.get("/metrics")
        took = time.monotonic() - start
        self.assertEqual(status, 200, body)
        self.assertLess(took, 20, "the scrape waited for the grandchild")
        for pid in read_pids(pids):
            self.assertTrue(wait_until(lambda: gone(pid), timeout=10), pid)

    def test_child_that_leaves_the_group_is_still_ended(self):
        pids = os.path.join(self.tmp, "pids")
        svc = self.service(
            fake_lvm=self.fake(f"setsid sleep 60 >/dev/null 2>&1 </dev/null &\n"
                               f"echo $! >> {pids}\ncat {SMALL_REPORT}")).start()
        status, _, body = svc.get("/metrics")
        self.assertEqual(status, 200, body)
        left = read_pids(pids)
        self.assertTrue(left)
        for pid in left:
            self.assertTrue(wait_until(lambda: gone(pid), timeout=10), pid)
        self.assertIsNone(svc.proc.poll())

    def test_sigterm_with_an_lvm_that_ignores_it(self):
        pids = os.path.join(self.tmp, "pids")
        svc = self.service(
            fake_lvm=self.fake(f"trap '' TERM\nsleep 60 >/dev/null &\n"
                               f"echo $! $$ >> {pids}\nwait\nwait\n")).start()
        scrape = threading.Thread(target=lambda: self.quiet_get(svc), daemon=True)
        scrape.start()
        self.assertTrue(wait_until(lambda: len(read_pids(pids)) == 2, timeout=15))
        svc.signal(signal.SIGTERM)
        svc.wait(timeout=30)
        for pid in read_pids(pids):
            self.assertTrue(wait_until(lambda: gone(pid), timeout=10),
                            f"{pid} outlived the service")

    @staticmethod
    def quiet_get(svc):
        try:
            svc.get("/metrics")
        except OSError:
            pass

    def test_control_characters_of_lvm_are_escaped(self):
        svc = self.service(
            fake_lvm=self.fake("printf '\\033[31mboom\\033[0m\\n' >&2\nexit 5")).start()
        status, _, body = svc.get("/metrics")
        self.assertEqual(status, 500)
        self.assertIn(b"\\x1b[31mboom\\x1b[0m", body)
        self.assertNotIn(b"\x1b", body)
        self.assertNotIn("\x1b", svc.log() + svc.stderr())


class Signals(ServiceTest):
    def test_sighup_is_logged_and_ignored(self):
        svc = self.service().start()
        svc.signal(signal.SIGHUP)
        self.assertTrue(wait_until(lambda: "received signal: hangup; ignored" in svc.log(),
                                   timeout=10), svc.log())
        self.assertIsNone(svc.proc.poll())
        self.assertEqual(svc.get("/metrics")[0], 200)
        svc.signal(signal.SIGTERM)
        self.assertEqual(svc.wait(), 0)


if __name__ == "__main__":
    unittest.main()
