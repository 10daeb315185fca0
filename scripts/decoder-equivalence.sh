#!/usr/bin/env bash
# Proves that the current tree answers exactly as an earlier commit does, for
# many generated reports and broken variants of them: both builds are started
# side by side, each with a fake `lvm` first on PATH that prints the report of
# the moment, and every case must give the same status and the same body (500
# texts included). Lines of quorvane_collect_duration_seconds and
# quorvane_build_info are left out of the comparison: the first is a timing,
# the second names the build.
#
#   bash scripts/decoder-equivalence.sh [--count N] [--base COMMIT]
#        [--base-binary PATH] [--new-binary PATH] [--seed S] [--keep]
#
# --count     cases (default 500); a quarter are reports as generated, the rest
#             byte flips, truncations, inserted lines and inserted commas
# --base      the commit to compare against (default: scripts/equivalence-base)
# --base-binary / --new-binary
#             use these builds instead of building BASE in a temporary
#             worktree and the current tree in build-equivalence/
# Reports come from $QUORVANE_REPORT_GENERATOR or the shared bench's
# gen_report.py beside the checkout (small and medium presets, several seeds)
# when there is one, else from the report fixtures of tests/fixtures grown to
# several sizes.
# The base build is kept in $QUORVANE_CACHE (default ~/.cache/quorvane) by
# commit, so later runs only build the current tree.
# Exit status: 0 all equal, 1 a difference (the first ones are printed and kept
# in the work folder), 2 usage or build failure, 77 no base to build (not a git
# checkout, or the base commit is unknown).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

count=500
base=
base_bin=
new_bin=
seed=1
keep=0
while (($#)); do
  case $1 in
    --count) count=$2; shift 2 ;;
    --base) base=$2; shift 2 ;;
    --base-binary) base_bin=$2; shift 2 ;;
    --new-binary) new_bin=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,27p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
[[ $count =~ ^[0-9]+$ ]] && ((count >= 1)) || { echo "--count must be a positive number" >&2; exit 2; }
[[ -z $base ]] && base=$(sed -n 's/^\([0-9a-f]\{7,40\}\).*/\1/p' scripts/equivalence-base | head -1)

work=$(mktemp -d /tmp/quorvane-equivalence-XXXXXX)
worktree=
cleanup() {
  if [[ -n $worktree ]]; then git -C "$root" worktree remove --force "$worktree" >/dev/null 2>&1 || true; fi
  if ((keep)); then echo "work folder kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

build() {  # source folder, build folder
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >"$work/cmake.log" 2>&1 &&
    cmake --build "$2" -j2 --target quorvane >>"$work/cmake.log" 2>&1 ||
    { tail -30 "$work/cmake.log" >&2; echo "build of $1 failed" >&2; exit 2; }
}

if [[ -z $base_bin ]]; then
  git -C "$root" rev-parse --git-dir >/dev/null 2>&1 || { echo "not a git checkout: no base to build" >&2; exit 77; }
  commit=$(git -C "$root" rev-parse --verify --quiet "$base^{commit}") ||
    { echo "unknown base commit $base" >&2; exit 77; }
  cache=${QUORVANE_CACHE:-$HOME/.cache/quorvane}/equivalence-$commit
  base_bin=$cache/quorvane
  if [[ ! -x $base_bin ]]; then
    echo "building base $commit" >&2
    worktree=$work/base-src
    git -C "$root" worktree add --detach "$worktree" "$commit" >/dev/null 2>&1 ||
      { echo "cannot check out $commit" >&2; exit 2; }
    build "$worktree" "$work/base-build"
    mkdir -p "$cache"
    cp "$work/base-build/quorvane" "$base_bin.tmp" && mv "$base_bin.tmp" "$base_bin"
  fi
fi
if [[ -z $new_bin ]]; then
  echo "building the current tree in build-equivalence/" >&2
  build "$root" "$root/build-equivalence"
  new_bin=$root/build-equivalence/quorvane
fi
for b in "$base_bin" "$new_bin"; do
  [[ -x $b ]] || { echo "no executable quorvane at $b" >&2; exit 2; }
done

generator=
for g in "${QUORVANE_REPORT_GENERATOR:-}" "$root/../shared/bench/gen_report.py" \
         "$root/../../shared/bench/gen_report.py"; do
  [[ -n $g && -f $g ]] && { generator=$g; break; }
done

set +e
python3 - "$base_bin" "$new_bin" "$count" "$seed" "$work" "$root" "$generator" <<'EOF'
import http.client, json, os, random, socket, subprocess, sys, time

base_bin, new_bin, count, seed, work, root, generator = sys.argv[1:]
count, seed = int(count), int(seed)
rng = random.Random(seed)
IGNORED = (b"quorvane_collect_duration_seconds", b"quorvane_build_info")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --- reports ---------------------------------------------------------------
def generated(n):
    """n reports from the generator: small and medium presets, several seeds."""
    out = []
    for i in range(n):
        preset = "medium" if i % 5 == 4 else "small"  # medium is 6 MB: fewer of them
        doc = subprocess.run([sys.executable, generator, "--preset", preset,
                              "--seed", str(seed * 1000 + i)],
                             check=True, capture_output=True).stdout
        out.append((f"{preset} seed {seed * 1000 + i}", doc))
    return out


def from_fixtures(n):
    """Without the generator: the report fixtures, some grown by copied records
    with their uuids and names changed, in lvm's one-record-per-line layout."""
    names = ["tests/fixtures/e2e/small-report.json", "tests/fixtures/lvm/fullreport.json",
             "tests/fixtures/lvm/two_elements.json", "tests/fixtures/lvm-collector/lab.json",
             "tests/fixtures/lvm-collector/numeric.json"]
    docs = []
    for name in names:
        with open(os.path.join(root, name), "rb") as f:
            docs.append((name, f.read()))
    out = []
    for i in range(n):
        name, raw = docs[i % len(docs)]
        grow = i // len(docs)
        if grow == 0:
            out.append((name, raw))
            continue
        r = random.Random(seed * 1000 + i)
        doc = json.loads(raw)
        for element in doc["report"]:
            for kind, records in element.items():
                if not records:
                    continue
                extra = []
                for k in range(r.randint(0, 3 * grow)):
                    rec = dict(r.choice(records))
                    for key, value in rec.items():
                        if key.endswith("_uuid") and len(value) == 38:
                            rec[key] = f"{r.randrange(10**6):06d}" + value[6:]
                        elif key in ("lv_name", "pv_name", "vg_name") and value:
                            rec[key] = value + f"x{k}"
                    extra.append(rec)
                element[kind] = records + extra
        lines = ['{', '  "report": [']
        for e, element in enumerate(doc["report"]):
            lines.append('    {')
            kinds = list(element.items())
            for j, (kind, records) in enumerate(kinds):
                lines.append(f'      "{kind}": [')
                body = ",\n".join("        " + json.dumps(x) for x in records)
                lines.append(body) if body else None
                lines.append('      ]' + ("," if j + 1 < len(kinds) else ""))
            lines.append('    }' + ("," if e + 1 < len(doc["report"]) else ""))
        lines += ['  ]', '}', '']
        out.append((f"{name} grown {grow}", "\n".join(lines).encode()))
    return out


def mutate(doc, r):
    kind = r.choice(["flip", "truncate", "line", "comma"])
    if kind == "flip":
        doc = bytearray(doc)
        for _ in range(r.randint(1, 3)):
            pos = r.randrange(len(doc))
            doc[pos] = r.choice([doc[pos] ^ (1 << r.randrange(8)), r.randrange(256),
                                 ord(r.choice('{}[]":,0 \\'))])
        return "byte flip", bytes(doc)
    if kind == "truncate":
        return "truncation", doc[:r.randrange(len(doc))]
    starts = [0] + [i + 1 for i, c in enumerate(doc) if c == 10]
    at = r.choice(starts)
    if kind == "line":
        lines = doc.split(b"\n")
        junk = r.choice([r.choice(lines), b",", b"{}", b"]", b'"x": "1",', b"",
                         b'  Reading all physical volumes.',
                         b'{"report": []}', bytes([r.randrange(256) for _ in range(8)])])
        return "inserted line", doc[:at] + junk + b"\n" + doc[at:]
    pos = r.randrange(len(doc) + 1)
    return "inserted comma", doc[:pos] + b"," + doc[pos:]


pristine = count - (3 * count) // 4
sources = generated(pristine) if generator else from_fixtures(pristine)
cases = list(sources)
for i in range(count - pristine):
    name, doc = sources[i % len(sources)]
    how, bad = mutate(doc, random.Random(rng.random()))
    cases.append((f"{name}, {how} #{i}", bad))

# --- the two services -------------------------------------------------------
report = os.path.join(work, "report.json")
bindir = os.path.join(work, "bin")
os.makedirs(bindir)
with open(os.path.join(bindir, "lvm"), "w") as f:
    f.write(f"#!/bin/bash\ncat '{report}'\n")
os.chmod(os.path.join(bindir, "lvm"), 0o755)


def start(label, binary):
    home = os.path.join(work, label)
    os.makedirs(os.path.join(home, "tmp"))
    port = free_port()
    config = os.path.join(home, "quorvane.yaml")
    with open(config, "w") as f:
        f.write(f"port: {port}\nlog:\n  level: warn\n  log_path: {home}/exporter.log\n")
    env = dict(os.environ, PATH=bindir + os.pathsep + os.environ.get("PATH", ""),
               TMPDIR=os.path.join(home, "tmp"), LVM_SUPPRESS_FD_WARNINGS="1")
    err = open(os.path.join(home, "stderr.txt"), "wb")
    proc = subprocess.Popen([binary, "--config", config], env=env, stdin=subprocess.DEVNULL,
                            stdout=err, stderr=err)
    deadline = time.monotonic() + 20
    while True:
        if proc.poll() is not None:
            sys.exit(f"{label} build exited at start; see {home}/stderr.txt")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            break
        except OSError:
            if time.monotonic() > deadline:
                sys.exit(f"{label} build does not answer")
            time.sleep(0.05)
    return proc, port


def scrape(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        conn.request("GET", "/metrics")
        resp = conn.getresponse()
        body = resp.read()
    finally:
        conn.close()
    kept = b"\n".join(line for line in body.split(b"\n")
                      if not any(name in line for name in IGNORED))
    return resp.status, kept


services = [start("base", base_bin), start("new", new_bin)]
failures = 0
statuses = {}
try:
    for n, (name, doc) in enumerate(cases):
        with open(report, "wb") as f:
            f.write(doc)
        (s1, b1), (s2, b2) = scrape(services[0][1]), scrape(services[1][1])
        statuses[s1] = statuses.get(s1, 0) + 1
        if (s1, b1) != (s2, b2):
            failures += 1
            keep = os.path.join(work, f"diff-{n}")
            os.makedirs(keep)
            for fname, data in (("report.json", doc), ("base.txt", b1), ("new.txt", b2)):
                with open(os.path.join(keep, fname), "wb") as f:
                    f.write(data)
            if failures <= 5:
                print(f"DIFFERENT: case {n} ({name}): status {s1} vs {s2}; kept in {keep}")
finally:
    for proc, _ in services:
        proc.terminate()
        proc.wait()
summary = ", ".join(f"{v} x {k}" for k, v in sorted(statuses.items()))
source = "generator" if generator else "fixtures"
print(f"{len(cases) - failures} of {len(cases)} cases equal ({source}; base answered {summary})")
sys.exit(1 if failures else 0)
EOF
rc=$?
((rc == 1)) && keep=1  # the differences stay for reading
exit $rc
