#!/usr/bin/env bash
# Load script for the HTTP server (not a test: it prints figures). Holds many idle
# keep-alive connections open while concurrent clients request one route for a
# bounded time, then checks that the server's threads and descriptors return to
# where they started. Loopback only.
#
#   bash scripts/load-http.sh                         # builds and starts the small test server
#   bash scripts/load-http.sh --url http://127.0.0.1:8080/metrics --pid "$(pidof quorvane)"
#
# Options: --url URL --pid PID (a server already running), --server PATH (the
# test server binary to start), --idle N (2000), --clients N (50),
# --seconds N (30), --settle N (seconds to wait for the counts to come back, 20).
# Exit status 1 when a request failed or the counts did not come back.
set -euo pipefail
cd "$(dirname "$0")/.."

url="" pid="" server="" idle=2000 clients=50 seconds=30 settle=20
while [ $# -gt 0 ]; do
  case "$1" in
    --url) url="$2"; shift 2 ;;
    --pid) pid="$2"; shift 2 ;;
    --server) server="$2"; shift 2 ;;
    --idle) idle="$2"; shift 2 ;;
    --clients) clients="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --settle) settle="$2"; shift 2 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

started=""
cleanup() {
  if [ -n "$started" ]; then kill "$started" 2>/dev/null || true; wait "$started" 2>/dev/null || true; fi
  rm -f "${out:-}"
}
trap cleanup EXIT

if [ -z "$url" ]; then
  if [ -z "$server" ]; then
    cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build build-release -j"$(nproc)" --target http_test_server >/dev/null
    server=build-release/tests/http/http_test_server
  fi
  out=$(mktemp)
  "$server" --address 127.0.0.1:0 >"$out" &
  started=$!
  for _ in $(seq 100); do grep -q '^listening ' "$out" && break; sleep 0.05; done
  port=$(awk '/^listening /{print $2}' "$out")
  [ -n "$port" ] || { echo "the server did not start" >&2; exit 1; }
  url="http://127.0.0.1:$port/hello"
  pid=$started
fi
[ -n "$pid" ] || { echo "--url needs --pid" >&2; exit 2; }

python3 - "$url" "$pid" "$idle" "$clients" "$seconds" "$settle" <<'PY'
import asyncio, os, resource, sys, time, urllib.parse

url, pid = sys.argv[1], int(sys.argv[2])
idle_n, clients_n, seconds, settle = (int(a) for a in sys.argv[3:7])
u = urllib.parse.urlsplit(url)
host, port = u.hostname, u.port or 80
if host not in ("127.0.0.1", "localhost", "::1"):
    sys.exit("loopback addresses only")
target = (u.path or "/") + (("?" + u.query) if u.query else "")
request = f"GET {target} HTTP/1.1\r\nHost: {u.netloc}\r\n\r\n".encode()

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

def stats():
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            fields[k] = v.strip()
    return {"threads": int(fields["Threads"]),
            "fds": len(os.listdir(f"/proc/{pid}/fd")),
            "rss_kb": int(fields["VmRSS"].split()[0])}

def show(label, s):
    print(f"{label:<28} threads {s['threads']:>4}   descriptors {s['fds']:>5}   RSS {s['rss_kb'] / 1024:7.1f} MB")

async def read_answer(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value)
    if length:
        await reader.readexactly(length)
    return status

async def open_idle():
    reader, writer = await asyncio.open_connection(host, port)
    writer.write(request)
    await writer.drain()
    status = await read_answer(reader)
    return reader, writer, status

async def hammer(deadline, counts, latencies):
    reader = writer = None
    while time.monotonic() < deadline:
        try:
            if writer is None:
                reader, writer = await asyncio.open_connection(host, port)
            t = time.monotonic()
            writer.write(request)
            await writer.drain()
            status = await read_answer(reader)
            latencies.append(time.monotonic() - t)
            counts["ok" if status == 200 else "failed"] += 1
        except (OSError, asyncio.IncompleteReadError, ValueError):
            counts["failed"] += 1
            writer = None
    if writer is not None:
        writer.close()

async def main():
    base = stats()
    show("before", base)

    idle = []
    for i in range(0, idle_n, 200):
        idle += await asyncio.gather(*(open_idle() for _ in range(min(200, idle_n - i))))
    bad_idle = sum(1 for _, _, st in idle if st != 200)
    await asyncio.sleep(1)
    show(f"{idle_n} idle connections", stats())

    counts = {"ok": 0, "failed": bad_idle}
    latencies = []
    peak = stats()
    deadline = time.monotonic() + seconds
    load = asyncio.gather(*(hammer(deadline, counts, latencies) for _ in range(clients_n)))
    while time.monotonic() < deadline:
        await asyncio.sleep(1)
        s = stats()
        peak = {k: max(peak[k], s[k]) for k in peak}
    await load
    show(f"peak under load ({clients_n} clients)", peak)
    latencies.sort()
    if latencies:
        p = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1000
        print(f"requests ok {counts['ok']}, failed {counts['failed']}, "
              f"{counts['ok'] / seconds:.0f}/s, latency p50 {p(0.5):.2f} ms p99 {p(0.99):.2f} ms")

    # The idle connections must still be there and usable.
    still = 0
    for reader, writer, _ in idle[:50]:
        try:
            writer.write(request)
            await writer.drain()
            if await read_answer(reader) == 200:
                still += 1
        except (OSError, asyncio.IncompleteReadError):
            pass
    print(f"idle connections still served afterwards: {still}/{min(50, len(idle))}")
    for _, writer, _ in idle:
        writer.close()
    idle.clear()

    end = time.monotonic() + settle
    after = stats()
    while time.monotonic() < end and (after["fds"] > base["fds"] or after["threads"] > base["threads"]):
        await asyncio.sleep(0.5)
        after = stats()
    show("after", after)
    ok = (counts["failed"] == 0 and still == min(50, idle_n)
          and after["fds"] <= base["fds"] and after["threads"] <= base["threads"])
    print("result:", "ok" if ok else "FAILED")
    sys.exit(0 if ok else 1)

asyncio.run(main())
PY
