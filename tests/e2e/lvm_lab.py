"""Labs of real lvm2 on loop devices.

A Lab owns a few loop devices backed by files in a private directory and runs
every lvm command with `--devices` limited to them, so it neither sees nor
touches anything else on the machine. Without kernel device-mapper nothing can
be activated; other LV types (thin pools, snapshots) are written into the VG's
metadata with vgcfgbackup/vgcfgrestore.

Everything a lab made is removed on every way out: Lab.cleanup (also run by
`with Lab() as lab:`), at interpreter exit, and on SIGTERM, SIGINT or SIGHUP.

Run as a script to rebuild the standard lab and store its reports:
    python3 tests/e2e/lvm_lab.py --dump tests/fixtures/lvm-collector
"""

import atexit
import glob
import json
import os
import random
import re
import shutil
import signal
import string
import subprocess
import sys
import tempfile
import threading

LVM = shutil.which("lvm") or "/sbin/lvm"
EXTENT_MB = 4
TEN_TIB_EXTENTS = 10 * 1024 * 1024 // EXTENT_MB

_live = set()
_live_lock = threading.Lock()


class LabError(Exception):
    pass


def unavailable():
    """Why no lab can be built here, or None when one can."""
    if os.geteuid() != 0:
        return "real-lvm labs need root"
    if not os.access(LVM, os.X_OK):
        return "lvm2 is not installed"
    if shutil.which("losetup") is None:
        return "losetup is not installed"
    if not os.path.exists("/dev/loop-control"):
        return "no loop device support (/dev/loop-control)"
    return None


def lvm_uuid():
    """An lvm id: 32 characters of [A-Za-z0-9] grouped 6-4-4-4-4-4-6."""
    chars = "".join(random.choice(string.ascii_letters + string.digits) for _ in range(32))
    out, i = [], 0
    for n in (6, 4, 4, 4, 4, 4, 6):
        out.append(chars[i:i + n])
        i += n
    return "-".join(out)


def _env():
    env = dict(os.environ)
    env["LVM_SUPPRESS_FD_WARNINGS"] = "1"
    env["LC_ALL"] = "C"
    return env


def _run(args, check=True):
    proc = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, env=_env())
    if check and proc.returncode != 0:
        raise LabError(f"{' '.join(args)} exited {proc.returncode}:\n"
                       + proc.stderr.decode("utf-8", "replace"))
    return proc


def _cleanup_all():
    with _live_lock:
        labs = list(_live)
    for lab in labs:
        lab.cleanup()


def _on_signal(signum, frame):
    _cleanup_all()
    # Die of the same signal, as if nothing had caught it.
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


_handlers_installed = False


def _install_handlers():
    global _handlers_installed
    if _handlers_installed:
        return
    _handlers_installed = True
    atexit.register(_cleanup_all)
    if threading.current_thread() is threading.main_thread():
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            if signal.getsignal(sig) in (signal.SIG_DFL, signal.default_int_handler):
                signal.signal(sig, _on_signal)


class Lab:
    """Loop devices, PVs, VGs and LVs of one test run, all removed by cleanup()."""

    def __init__(self):
        reason = unavailable()
        if reason:
            raise LabError(reason)
        _install_handlers()
        # VG names unique per run, so that two runs never meet.
        self.tag = f"{os.getpid()}x{random.randrange(16 ** 4):04x}"
        self.dir = tempfile.mkdtemp(prefix="quorvane-lab-")
        self.devices = []   # attached loop devices, in order of creation
        self.detached = []
        self.vgs = []
        self._cleaned = False
        with _live_lock:
            _live.add(self)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()
        return False

    # --- building -------------------------------------------------------

    def vg_name(self, base):
        return f"qv{base}{self.tag}"

    def disk(self, size_mb=128):
        """A new loop device over a new file of `size_mb` MiB."""
        image = os.path.join(self.dir, f"disk{len(self.devices) + len(self.detached)}.img")
        with open(image, "wb") as f:
            f.truncate(size_mb * 1024 * 1024)
        dev = _run(["losetup", "-f", "--show", image]).stdout.decode().strip()
        self.devices.append(dev)
        return dev

    def lvm(self, command, *args, check=True):
        """Runs `lvm <command> --devices <ours> <args>`; returns stdout text."""
        proc = _run([LVM, command, "--devices", ",".join(self.devices), *args], check=check)
        return proc.stdout.decode("utf-8", "replace")

    def pvcreate(self, *devs):
        self.lvm("pvcreate", *devs)

    def vgcreate(self, base, *devs, options=()):
        name = self.vg_name(base)
        self.vgs.append(name)
        self.lvm("vgcreate", *options, name, *devs)
        return name

    def lvcreate(self, vg, name, extents, *pvs):
        self.lvm("lvcreate", "--driverloaded", "n", "-an", "-Zn", "-l", str(extents), "-n", name,
                 vg, *pvs)

    def lvextend(self, vg, name, extents, *pvs):
        self.lvm("lvextend", "--driverloaded", "n", "-l", f"+{extents}", f"{vg}/{name}", *pvs)

    def lvremove(self, vg, name):
        self.lvm("lvremove", "-f", f"{vg}/{name}")

    def detach(self, dev):
        """Detaches a loop device: its PV goes missing, its VG partial."""
        _run(["losetup", "-d", dev])
        self.devices.remove(dev)
        self.detached.append(dev)

    def pv_names(self, vg):
        """The metadata names (pv0, pv1, ...) of the VG's PVs by device."""
        text = self.backup(vg)
        names = {}
        for m in re.finditer(r'\b(pv\d+) \{\s*id = "[^"]*"\s*device = "([^"]*)"', text):
            names[m.group(2)] = m.group(1)
        return names

    def backup(self, vg):
        path = os.path.join(self.dir, f"{vg}.vg")
        self.lvm("vgcfgbackup", "-f", path, vg)
        with open(path) as f:
            return f.read()

    def write_lvs(self, vg, blocks):
        """Adds LVs, written in lvm's metadata format, to the VG's metadata."""
        text = self.backup(vg)
        marker = "logical_volumes {"
        at = text.find(marker)
        if at < 0:
            # A VG without LVs has no such section yet.
            at = text.rindex("}")
            text = text[:at] + marker + "\n}\n" + text[at:]
            at = text.find(marker)
        at += len(marker)
        text = text[:at] + "\n" + blocks + text[at:]
        path = os.path.join(self.dir, f"{vg}.new.vg")
        with open(path, "w") as f:
            f.write(text)
        self.lvm("vgcfgrestore", "--force", "-f", path, vg)

    # --- reading ----------------------------------------------------------

    def fullreport(self, numeric=False):
        """The report text as the exporter has lvm print it: every size in
        exact bytes."""
        args = ["--reportformat", "json", "--units", "b", "--nosuffix"]
        if numeric:
            args += ["--config", "report/binary_values_as_numeric=1"]
        return self.lvm("fullreport", *args)

    def fake_lvm(self, seen_dir=None, numeric=False):
        """A script to put first on PATH as `lvm`: runs the real one on this
        lab's devices only; with `seen_dir`, keeps a copy of each output there."""
        extra = f" --devices {','.join(self.devices)}"
        if numeric:
            extra += " --config report/binary_values_as_numeric=1"
        if seen_dir is None:
            return f"#!/bin/sh\nexec {LVM} \"$@\"{extra}\n"
        return (
            "#!/bin/bash\n"
            f"seen=$(mktemp {seen_dir}/seen-XXXXXX.json) || exit 97\n"
            f"{LVM} \"$@\"{extra} > \"$seen\"\n"
            "rc=$?\n"
            "cat \"$seen\"\n"
            "exit $rc\n")

    # --- cleanup ------------------------------------------------------------

    def cleanup(self):
        if self._cleaned:
            return
        self._cleaned = True
        with _live_lock:
            _live.discard(self)
        if self.devices:
            for vg in self.vgs:
                self.lvm("vgimport", vg, check=False)
                self.lvm("vgremove", "-ff", vg, check=False)
            self.lvm("pvremove", "-ff", "-y", *self.devices, check=False)
        for dev in self.devices:
            _run(["losetup", "-d", dev], check=False)
        self.devices = []
        for vg in self.vgs:
            for path in [f"/etc/lvm/backup/{vg}", *glob.glob(f"/etc/lvm/archive/{vg}_*")]:
                try:
                    os.remove(path)
                except OSError:
                    pass
        shutil.rmtree(self.dir, ignore_errors=True)


# --- metadata blocks ---------------------------------------------------------

def _status(visible):
    return '["READ", "WRITE", "VISIBLE"]' if visible else '["READ", "WRITE"]'


def lv_block(name, segments, visible=True, status=None, created=None):
    """One LV in lvm's metadata format; `segments` are segment bodies."""
    lines = [f'{name} {{', f'id = "{lvm_uuid()}"', f"status = {status or _status(visible)}",
             "flags = []"]
    if created is not None:
        lines += [f"creation_time = {created}", 'creation_host = "lab"']
    lines.append(f"segment_count = {len(segments)}")
    start = 0
    for i, (count, body) in enumerate(segments, 1):
        lines.append(f"segment{i} {{ start_extent = {start} extent_count = {count} {body} }}")
        start += count
    lines.append("}")
    return "\n".join(lines) + "\n"


def linear(pv, start):
    return f'type = "striped" stripe_count = 1 stripes = ["{pv}", {start}]'


# --- the standard lab --------------------------------------------------------

def build_standard(lab):
    """The lab the families are checked against. Returns a dict describing it:
    a fragmented PV (two free areas, one LV in two segments on it), a
    non-allocatable PV, a thin pool with two thin LVs, a snapshot, a VG with
    two metadata copies, an exported VG, a VG with a missing PV, and an orphan
    PV."""
    d1, d2 = lab.disk(128), lab.disk(64)
    lab.pvcreate(d1, d2)
    main = lab.vgcreate("main", d1, d2, options=("--vgmetadatacopies", "2"))
    # Fragmented d1: lv1 0-3 and 8, lv4 6-7; free 4-5 and from 9.
    for name in ("lv1", "lv2", "lv3", "lv4"):
        lab.lvcreate(main, name, 2, d1)
    lab.lvremove(main, "lv2")
    lab.lvextend(main, "lv1", 3, d1)
    lab.lvremove(main, "lv3")
    lab.lvm("pvchange", "-x", "n", d2)
    pv = lab.pv_names(main)[d1]
    blocks = (
        lv_block("pool", [(4, 'type = "thin-pool" metadata = "pool_tmeta" pool = "pool_tdata" '
                              'transaction_id = 2 chunk_size = 128 discards = "passdown" '
                              'zero_new_blocks = 1')], created=1700000000)
        + lv_block("thin1", [(25, 'type = "thin" thin_pool = "pool" transaction_id = 0 '
                                  'device_id = 1')], created=1700000100)
        + lv_block("thin2", [(3, 'type = "thin" thin_pool = "pool" transaction_id = 1 '
                                 'device_id = 2')], created=1700000200)
        # 10 TiB and one extent of virtual size: lvm's default display rounds it.
        + lv_block("thin.big+x_y-z", [(TEN_TIB_EXTENTS + 1,
                                        'type = "thin" thin_pool = "pool" transaction_id = 1 '
                                        'device_id = 3')], created=1700000250)
        + lv_block("pool_tdata", [(4, linear(pv, 12))], visible=False)
        + lv_block("pool_tmeta", [(1, linear(pv, 16))], visible=False)
        + lv_block("lvol0_pmspare", [(1, linear(pv, 17))], visible=False)
        # A snapshot of lv4: its COW store and the snapshot that ties them.
        + lv_block("snap", [(1, linear(pv, 18))], created=1700000300)
        + lv_block("snapshot0", [(2, 'type = "snapshot" chunk_size = 8 origin = "lv4" '
                                     'cow_store = "snap"')], status='["READ"]'))
    lab.write_lvs(main, blocks)

    d3 = lab.disk(64)
    lab.pvcreate(d3)
    exported = lab.vgcreate("exp", d3)
    lab.lvcreate(exported, "data", 3)
    lab.lvm("vgexport", exported)

    d4, d5 = lab.disk(64), lab.disk(64)
    lab.pvcreate(d4, d5)
    partial = lab.vgcreate("miss", d4, d5)
    lab.lvcreate(partial, "big", 20)
    lab.detach(d5)

    d6 = lab.disk(32)
    lab.pvcreate(d6)

    # Names with every character lvm accepts besides letters and digits, and an
    # LV of 1001 extents (4,198,498,304 bytes, "3.91g" in lvm's default display)
    # on a sparse disk.
    d7 = lab.disk(1001 * EXTENT_MB + 8)
    lab.pvcreate(d7)
    odd = lab.vgcreate("odd.v+g_n-", d7)
    lab.lvcreate(odd, "lv.1+a_b-c", 1001)
    return {"main": main, "exported": exported, "partial": partial, "odd": odd,
            "fragmented_pv": d1, "unallocatable_pv": d2, "missing_pv": d5, "orphan_pv": d6}


def _dump(target):
    with Lab() as lab:
        build_standard(lab)
        for name, numeric in (("lab", False), ("numeric", True)):
            text = lab.fullreport(numeric=numeric)
            json.loads(text)
            with open(os.path.join(target, f"{name}.json"), "w") as f:
                f.write(text)
            print(f"wrote {os.path.join(target, name + '.json')}")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--dump":
        _dump(sys.argv[2])
    else:
        print(__doc__)
        sys.exit(2)
