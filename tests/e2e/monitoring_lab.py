"""Rebuilds tests/fixtures/monitoring/host.json: the report of a host the
monitoring kit is checked against.

Real lvm writes everything it can: the standard lab (thin pool with two thin
LVs, snapshot, exported VG, partial VG with a missing PV, orphan PV) plus a VG
holding a raid1 LV, reported with exact byte sizes. These machines have no
device-mapper, so nothing can be activated; the fields lvm fills in from the
kernel for an active LV (activation, kernel numbers, tables, usage
percentages, raid sync state) are then written the way lvm 2.03.16 prints them
for active volumes: the thin pool at 90 % metadata, a thin LV, the origin and
its snapshot, the raid1 LV and a linear LV active; thin2 and the LVs of the
exported and partial VGs stay inactive.

    flock /tmp/quorvane-lvm.lock python3 tests/e2e/monitoring_lab.py tests/fixtures/monitoring
"""

import json
import os
import sys

import lvm_lab
from lvm_lab import lv_block, linear

# The kernel's view of each active LV: attributes lvm shows, usage percentages.
ACTIVE = {
    "lv1": {"lv_attr": "-wi-ao----", "lv_device_open": "open"},
    "lv4": {"lv_attr": "owi-aos---", "lv_device_open": "open"},
    "pool": {"lv_attr": "twi-aotz--", "lv_device_open": "open", "data_percent": "62.50",
             "metadata_percent": "90.00", "lv_check_needed": "", "kernel_metadata_format": "2",
             "kernel_discards": "passdown", "lv_health_status": ""},
    "thin1": {"lv_attr": "Vwi-aotz--", "lv_device_open": "open", "data_percent": "40.00",
              "kernel_discards": "passdown"},
    "snap": {"lv_attr": "swi-a-s---", "data_percent": "35.00", "snap_percent": "35.00",
             "lv_merge_failed": "", "lv_snapshot_invalid": ""},
    "r1": {"lv_attr": "rwi-a-r---", "sync_percent": "100.00", "copy_percent": "100.00",
           "raid_mismatch_count": "0", "raid_sync_action": "idle", "lv_health_status": ""},
}


def build(lab):
    std = lvm_lab.build_standard(lab)
    d7, d8 = lab.disk(64), lab.disk(64)
    lab.pvcreate(d7, d8)
    raid = lab.vgcreate("raid", d7, d8)
    names = lab.pv_names(raid)
    p0, p1 = names[d7], names[d8]
    blocks = (
        lv_block("r1", [(5, 'type = "raid1" device_count = 2 region_size = 4096 '
                            'raids = ["r1_rmeta_0", "r1_rimage_0", "r1_rmeta_1", "r1_rimage_1"]')],
                 created=1700000400)
        + lv_block("r1_rmeta_0", [(1, linear(p0, 0))], visible=False)
        + lv_block("r1_rimage_0", [(5, linear(p0, 1))], visible=False)
        + lv_block("r1_rmeta_1", [(1, linear(p1, 0))], visible=False)
        + lv_block("r1_rimage_1", [(5, linear(p1, 1))], visible=False))
    lab.write_lvs(raid, blocks)
    std["raid"] = raid
    return std


def record_line(rec):
    """One record as lvm prints it: "key":"value" pairs joined by ", "."""
    return "{" + ", ".join(f"{json.dumps(k, ensure_ascii=False)}:{json.dumps(v, ensure_ascii=False)}"
                           for k, v in rec.items()) + "}"


def activate(text, vgs):
    """Rewrites the LV record lines of lvm's report text, keeping its layout."""
    lines = text.split("\n")
    minor = 0
    for i, line in enumerate(lines):
        body = line.lstrip()
        if not body.startswith('{"lv_uuid"'):
            continue
        comma = body.endswith(",")
        lv = json.loads(body.rstrip(","))
        vg = lv["lv_full_name"].split("/")[0]
        state = ACTIVE.get(lv["lv_name"])
        if vg not in vgs or state is None:
            # Without device-mapper lvm cannot tell (X); with it, inactive (-).
            attr = lv["lv_attr"]
            if attr[4:6] == "XX":
                lv["lv_attr"] = attr[:4] + "--" + attr[6:]
                lines[i] = line[:len(line) - len(body)] + record_line(lv) + ("," if comma else "")
            continue
        lv.update({"lv_active": "active", "lv_active_locally": "active locally",
                   "lv_active_remotely": "", "lv_active_exclusively": "active exclusively",
                   "lv_kernel_major": "254", "lv_kernel_minor": str(minor),
                   "lv_kernel_read_ahead": "131072", "lv_permissions": "writeable",
                   "lv_suspended": "", "lv_live_table": "live table present",
                   "lv_inactive_table": "", "lv_device_open": ""})
        lv.update(state)
        minor += 1
        lines[i] = line[:len(line) - len(body)] + record_line(lv) + ("," if comma else "")
    return "\n".join(lines)


def main(target):
    with lvm_lab.Lab() as lab:
        made = build(lab)
        text = lab.lvm("fullreport", "--reportformat", "json", "--units", "b", "--nosuffix")
    text = activate(text, {made["main"], made["raid"]})
    json.loads(text)
    path = os.path.join(target, "host.json")
    with open(path, "w") as f:
        f.write(text)
    print(f"wrote {path}")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    main(sys.argv[1])
