#!/usr/bin/env bash
# Proves that the current tree answers exactly as an earlier commit does, for
# many generated reports and broken variants of them: each build is started
# with a fake `lvm` first on PATH that prints the report of the moment, and
# every case must give the same status and the same body (500 texts
# included). Only the LVM families are compared: the exporter's own series
# (quorvane_*) are timings, the build's name and counters of this process.
#
# Two ways to compare:
# - side by side: BASE is built (or given) and run beside the current tree;
# - against recorded answers: --record FILE writes BASE's answers (status,
#   sample lines and a hash of the body, its beginning when it is not 200)
#   for reviewing in a diff and checking in; --expect FILE runs the current
#   tree alone and compares it with them, with no build of BASE. The cases are
#   made again from FILE's header, so a case whose report came out different
#   from the recorded one is a usage failure, not a difference.
#
#   bash scripts/decoder-equivalence.sh [--count N] [--base COMMIT]
#        [--base-binary PATH] [--new-binary PATH] [--seed S] [--keep]
#        [--source generator|fixtures] [--record FILE | --expect FILE]
#
# --count     cases (default 500); a quarter are reports as generated, the rest
#             byte flips, truncations, inserted lines and inserted commas
# --base      the commit to compare against (default: scripts/equivalence-base)
# --base-binary / --new-binary
#             use these builds instead of building BASE in a temporary
#             worktree and the current tree in build-equivalence/
# --source    where the reports come from: "generator" is
#             $QUORVANE_REPORT_GENERATOR or the shared bench's gen_report.py
#             beside the checkout (small and medium presets, several seeds);
#             "fixtures" is the report fixtures of tests/fixtures grown to
#             several sizes, which needs nothing outside the repository.
#             Default: the generator when there is one, else the fixtures.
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
source=
record=
expect=
while (($#)); do
  case $1 in
    --count) count=$2; shift 2 ;;
    --base) base=$2; shift 2 ;;
    --base-binary) base_bin=$2; shift 2 ;;
    --new-binary) new_bin=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --source) source=$2; shift 2 ;;
    --record) record=$2; shift 2 ;;
    --expect) expect=$2; shift 2 ;;
    -h|--help) sed -n '2,39p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
[[ $count =~ ^[0-9]+$ ]] && ((count >= 1)) || { echo "--count must be a positive number" >&2; exit 2; }
[[ -z $source || $source == generator || $source == fixtures ]] ||
  { echo "--source is generator or fixtures" >&2; exit 2; }
[[ -z $record || -z $expect ]] || { echo "--record and --expect exclude each other" >&2; exit 2; }
if [[ -n $expect ]]; then
  [[ -f $expect ]] || { echo "no recorded answers at $expect" >&2; exit 2; }
  expect=$(cd "$(dirname "$expect")" && pwd)/$(basename "$expect")
fi
[[ -z $record ]] || record=$(cd "$(dirname "$record")" && pwd)/$(basename "$record")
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

if [[ -z $base_bin && -z $expect ]]; then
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
if [[ -z $new_bin && -z $record ]]; then
  echo "building the current tree in build-equivalence/" >&2
  build "$root" "$root/build-equivalence"
  new_bin=$root/build-equivalence/quorvane
fi
for b in "$base_bin" "$new_bin"; do
  [[ -z $b ]] && continue
  [[ -x $b ]] || { echo "no executable quorvane at $b" >&2; exit 2; }
done

generator=
for g in "${QUORVANE_REPORT_GENERATOR:-}" "$root/../shared/bench/gen_report.py" \
         "$root/../../shared/bench/gen_report.py"; do
  [[ -n $g && -f $g ]] && { generator=$g; break; }
done

[[ $source == fixtures ]] && generator=
[[ $source == generator && -z $generator ]] && { echo "no report generator found" >&2; exit 2; }

set +e
python3 - "$base_bin" "$new_bin" "$count" "$seed" "$work" "$root" "$generator" \
  "$base" "$record" "$expect" <<'EOF'
import hashlib, http.client, json, os, random, socket, subprocess, sys, time

base_bin, new_bin, count, seed, work, root, generator, base, record, expect = sys.argv[1:]
count, seed = int(count), int(seed)
HEADER = "# decoder-equivalence answers"
recorded = {}
if expect:
    # The cases are the ones the answers were recorded for.
    with open(expect) as f:
        lines = f.read().splitlines()
    if not lines or lines[0] != HEADER:
        sys.exit(f"{expect} holds no recorded answers")
    meta = dict(l[2:].split(": ", 1) for l in lines[1:] if l.startswith("# ") and ": " in l)
    count, seed = int(meta["count"]), int(meta["seed"])
    if meta["source"] == "fixtures":
        generator = ""
    elif not generator:
        print(f"the answers were recorded from the generator, and there is none here")
        sys.exit(77)
    for l in lines:
        if l and not l.startswith("#"):
            row = json.loads(l)
            recorded[row["case"]] = row
rng = random.Random(seed)


def own_series(line):
    """The exporter's own series and their HELP and TYPE lines."""
    return line.startswith((b"quorvane_", b"# HELP quorvane_", b"# TYPE quorvane_"))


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
    kept = b"\n".join(line for line in body.split(b"\n") if not own_series(line))
    return resp.status, kept


def answer(n, name, doc, status, body):
    """One case's answer as it is recorded: enough to tell any change."""
    row = {"case": n, "name": name, "report_sha256": hashlib.sha256(doc).hexdigest(),
           "status": status, "samples": sum(1 for l in body.split(b"\n") if l and l[:1] != b"#"),
           "body_sha256": hashlib.sha256(body).hexdigest()}
    if status != 200:
        # Its beginning, for the reviewer; the hash speaks for the rest.
        row["body_head"] = body[:400].decode("utf-8", "backslashreplace")
    return row


source = "generator" if generator else "fixtures"
labels = [l for l, b in (("base", base_bin), ("new", new_bin)) if b]
services = [start(label, b) for label, b in (("base", base_bin), ("new", new_bin)) if b]
failures = 0
statuses = {}
rows = []
try:
    for n, (name, doc) in enumerate(cases):
        with open(report, "wb") as f:
            f.write(doc)
        got = [scrape(port) for _, port in services]
        s1 = got[0][0]
        statuses[s1] = statuses.get(s1, 0) + 1
        if record:
            rows.append(answer(n, name, doc, *got[0]))
            continue
        if expect:
            want = recorded.get(n)
            mine = answer(n, name, doc, *got[0])
            if want is None or want["report_sha256"] != mine["report_sha256"]:
                sys.exit(f"case {n} ({name}) is not the recorded one: record the answers again")
            same = all(want[k] == mine.get(k) for k in want)
            other = (want["status"], want.get("body_head", f"{want['samples']} samples"))
        else:
            same = got[0] == got[1]
            other = (got[1][0], "")
        if not same:
            failures += 1
            keep = os.path.join(work, f"diff-{n}")
            os.makedirs(keep)
            files = [("report.json", doc), ("new.txt" if expect else "base.txt", got[0][1])]
            if not expect:
                files.append(("new.txt", got[1][1]))
            for fname, data in files:
                with open(os.path.join(keep, fname), "wb") as f:
                    f.write(data)
            if failures <= 5:
                print(f"DIFFERENT: case {n} ({name}): status {s1} vs {other[0]} {other[1]}; "
                      f"kept in {keep}")
finally:
    for proc, _ in services:
        proc.terminate()
        proc.wait()
summary = ", ".join(f"{v} x {k}" for k, v in sorted(statuses.items()))
if record:
    with open(record, "w") as f:
        f.write(f"{HEADER}\n# base: {base}\n# source: {source}\n# count: {count}\n"
                f"# seed: {seed}\n# written by scripts/decoder-equivalence.sh --record\n")
        for row in rows:
            f.write(json.dumps(row, sort_keys=True) + "\n")
    print(f"recorded {len(rows)} answers of {base} ({source}; {summary}) in {record}")
    sys.exit(0)
against = "recorded answers" if expect else "base"
print(f"{len(cases) - failures} of {len(cases)} cases equal ({source}; {against}; "
      f"answered {summary})")
sys.exit(1 if failures else 0)
EOF
rc=$?
((rc == 1)) && keep=1  # the differences stay for reading
exit $rc
