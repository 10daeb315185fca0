#!/usr/bin/env python3
"""Opens many silent connections to a running quorvane (outside CI) and reports
whether /healthz answers while they are held and how long the service keeps them.
With --keep-alive each connection first gets one answer and is then held idle,
as a crowd of kept-alive clients would; at http.max_connections the service
closes the longest-waiting ones to make room, so /healthz still answers.

  scripts/http_idle_flood.py --port 8080 --connections 20000 [--keep-alive]
"""

import argparse
import resource
import socket
import time


def healthz(port, timeout):
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.settimeout(timeout)
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
            data = s.recv(4096)
            ok = data.startswith(b"HTTP/1.1 200")
    except OSError as e:
        return f"failed ({e}) after {time.monotonic() - start:.2f}s"
    return f"{'200' if ok else 'bad answer'} in {1000 * (time.monotonic() - start):.1f} ms"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--connections", type=int, default=20000)
    ap.add_argument("--watch", type=float, default=90.0, help="seconds to watch them")
    ap.add_argument("--keep-alive", action="store_true",
                    help="one answered request on each connection before holding it")
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    # Keep a few descriptors for the health checks themselves.
    args.connections = min(args.connections, hard - 32)
    conns, failed = [], 0
    start = time.monotonic()
    for _ in range(args.connections):
        try:
            c = socket.create_connection(("127.0.0.1", args.port), timeout=5)
            if args.keep_alive:
                c.sendall(b"GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n")
                if not c.recv(4096).startswith(b"HTTP/1.1 200"):
                    raise OSError("no answer")
            conns.append(c)
        except OSError:
            failed += 1
    kind = "kept-alive idle" if args.keep_alive else "silent"
    print(f"opened {len(conns)} {kind} connections ({failed} failed) "
          f"in {time.monotonic() - start:.1f}s")
    print(f"t=0s     healthz: {healthz(args.port, 5)}")
    for c in conns:
        c.setblocking(False)
    t0 = time.monotonic()
    while time.monotonic() - t0 < args.watch:
        time.sleep(2)
        open_ = 0
        for c in conns:
            try:
                if c.recv(1) == b"":
                    continue
                open_ += 1
            except BlockingIOError:
                open_ += 1
            except OSError:
                pass
        print(f"t={time.monotonic() - t0:4.0f}s  still open: {open_:6d}  "
              f"healthz: {healthz(args.port, 5)}")
        if open_ == 0:
            break
    for c in conns:
        c.close()


if __name__ == "__main__":
    main()
