"""The four metric families against real lvm2: a lab on loop devices, the running
binary scraping it through a fake `lvm` that runs the real one on the lab's
devices, and every sample compared with a value worked out here from the very
report the binary read."""

import glob
import json
import math
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness
import lvm_lab

# The gauges of each family: (report key, exposed name, how the value reads).
#   size   bytes from lvm's size text ("<1.82t", "0 ")
#   number a plain number
#   flag   lvm's binary reading: "" and "0" -> 0, "unknown" and "-1" -> -1, else 1
#   time   "YYYY-MM-DD hh:mm:ss +hhmm" as Unix seconds
PV_GAUGES = [
    ("dev_size", "pv_pv_dev_size_bytes", "size"),
    ("pe_start", "pv_pv_pe_start", "size"),
    ("pv_allocatable", "pv_pv_allocatable", "flag"),
    ("pv_ba_size", "pv_pv_ba_size_bytes", "size"),
    ("pv_ba_start", "pv_pv_ba_start", "size"),
    ("pv_duplicate", "pv_pv_duplicate", "flag"),
    ("pv_exported", "pv_pv_exported", "flag"),
    ("pv_ext_vsn", "pv_pv_ext_vsn", "number"),
    ("pv_free", "pv_pv_free", "size"),
    ("pv_in_use", "pv_pv_in_use", "flag"),
    ("pv_major", "pv_pv_major", "number"),
    ("pv_minor", "pv_pv_minor", "number"),
    ("pv_mda_count", "pv_pv_mda_count", "number"),
    ("pv_mda_free", "pv_pv_mda_free", "size"),
    ("pv_mda_size", "pv_pv_mda_size_bytes", "size"),
    ("pv_mda_used_count", "pv_pv_mda_used_count", "number"),
    ("pv_missing", "pv_pv_missing", "flag"),
    ("pv_pe_alloc_count", "pv_pv_pe_alloc_count", "number"),
    ("pv_pe_count", "pv_pv_pe_count", "number"),
    ("pv_used", "pv_pv_used", "size"),
    ("pv_size", "pv_pv_size_bytes", "size"),
]

VG_GAUGES = [
    ("lv_count", "vg_vg_lv_count", "number"),
    ("max_lv", "vg_vg_max_lv", "number"),
    ("max_pv", "vg_vg_max_pv", "number"),
    ("pv_count", "vg_vg_pv_count", "number"),
    ("snap_count", "vg_vg_snap_count", "number"),
    ("vg_clustered", "vg_vg_clustered", "flag"),
    ("vg_exported", "vg_vg_exported", "flag"),
    ("vg_extendable", "vg_vg_extendable", "flag"),
    ("vg_extent_count", "vg_vg_extent_count", "number"),
    ("vg_extent_size", "vg_vg_extent_size_bytes", "size"),
    ("vg_free", "vg_vg_free_bytes", "size"),
    ("vg_free_count", "vg_vg_free_count", "number"),
    ("vg_mda_copies", "vg_vg_mda_copies", "copies"),
    ("vg_mda_count", "vg_vg_mda_count", "number"),
    ("vg_mda_free", "vg_vg_mda_free_bytes", "size"),
    ("vg_mda_size", "vg_vg_mda_size_bytes", "size"),
    ("vg_mda_used_count", "vg_vg_mda_used_count", "number"),
    ("vg_missing_pv_count", "vg_vg_missing_pv_count", "number"),
    ("vg_partial", "vg_vg_partial", "flag"),
    ("vg_seqno", "vg_vg_seqno", "number"),
    ("vg_shared", "vg_vg_shared", "flag"),
    ("vg_size", "vg_vg_size_bytes", "size"),
]

_LV_FLAGS = {
    "lv_active_exclusively", "lv_active_locally", "lv_active_remotely", "lv_allocation_locked",
    "lv_check_needed", "lv_converting", "lv_device_open", "lv_fixed_minor", "lv_historical",
    "lv_image_synced", "lv_inactive_table", "lv_initial_image_sync", "lv_live_table",
    "lv_merge_failed", "lv_merging", "lv_skip_activation", "lv_snapshot_invalid", "lv_suspended",
}
_LV_SIZES = {"lv_metadata_size": "lv_metadata_size_bytes", "lv_size": "lv_size_bytes",
             "origin_size": "lv_origin_size_bytes", "vdo_used_size": "lv_vdo_used_size_bytes"}
_LV_KEYS = [
    "cache_dirty_blocks", "cache_read_hits", "cache_read_misses", "cache_total_blocks",
    "cache_used_blocks", "cache_write_hits", "cache_write_misses", "copy_percent", "data_percent",
    "integritymismatches", "lv_active_exclusively", "lv_active_locally", "lv_active_remotely",
    "lv_allocation_locked", "lv_check_needed", "lv_converting", "lv_device_open",
    "lv_fixed_minor", "lv_historical", "lv_image_synced", "lv_inactive_table",
    "lv_initial_image_sync", "lv_kernel_major", "lv_kernel_minor", "lv_live_table", "lv_major",
    "lv_merge_failed", "lv_merging", "lv_metadata_size", "lv_minor", "lv_read_ahead", "lv_size",
    "lv_skip_activation", "lv_snapshot_invalid", "lv_suspended", "lv_time", "lv_time_removed",
    "metadata_percent", "origin_size", "raid_max_recovery_rate", "raid_min_recovery_rate",
    "raid_mismatch_count", "raid_write_behind", "raidintegrityblocksize", "seg_count",
    "snap_percent", "sync_percent", "vdo_saving_percent", "vdo_used_size", "writecache_error",
    "writecache_free_blocks", "writecache_total_blocks", "writecache_writeback_blocks",
]


def _lv_gauge(key):
    if key in _LV_FLAGS:
        return (key, "lv_" + key, "flag")
    if key in _LV_SIZES:
        return (key, "lv_" + _LV_SIZES[key], "size")
    if key == "lv_read_ahead":
        return (key, "lv_lv_read_ahead_bytes", "read_ahead")
    if key in ("lv_time", "lv_time_removed"):
        return (key, "lv_" + key, "time")
    name = key if key.startswith("lv_") else "lv_" + key
    return (key, "lv_" + name, "number")


LV_GAUGES = [_lv_gauge(k) for k in _LV_KEYS]

_UNITS = {"k": 1024.0, "m": 1024.0 ** 2, "g": 1024.0 ** 3, "t": 1024.0 ** 4}


def read_size(text):
    t = (text or "0").strip()
    if t.startswith("<"):
        t = t[1:]
    t = t.lower()
    if t and t[-1] in _UNITS:
        return float(t[:-1]) * _UNITS[t[-1]]
    return float(t)


def read_number(text):
    return float(text.strip()) if text else 0.0


def read_flag(text):
    if text in ("", "0"):
        return 0.0
    if text in ("unknown", "-1"):
        return -1.0
    return 1.0


def read_time(text):
    if not text:
        return 0.0
    import datetime
    return float(datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%S %z").timestamp())


def value_of(kind, text):
    if kind == "size":
        return read_size(text)
    if kind == "number":
        return read_number(text)
    if kind == "flag":
        return read_flag(text)
    if kind == "time":
        return read_time(text)
    if kind == "copies":
        return 0.0 if text in ("", "unmanaged") else read_number(text)
    if kind == "read_ahead":
        return 0.0 if text == "" else -1.0 if text == "auto" else read_size(text)
    raise ValueError(kind)


INFO_LV_KEYS = ["lv_uuid", "lv_name", "lv_full_name", "lv_layout", "lv_role", "pool_lv",
                "origin"]


def expected_samples(report):
    """{(name, ((label, value), ...)): value} for every sample of the report."""
    out = {}

    def put(name, labels, value):
        key = (name, tuple(sorted(labels.items())))
        assert key not in out, f"the report itself gives {key} twice"
        out[key] = value

    for element in report["report"]:
        vgs = element.get("vg", [])
        vg = vgs[0] if vgs else {}
        for pv in element.get("pv", []):
            put("pv_pv_info", {"pv_uuid": pv["pv_uuid"], "pv_name": pv.get("pv_name", ""),
                               "vg_uuid": vg.get("vg_uuid", ""),
                               "vg_name": vg.get("vg_name", "")}, 1)
        for v in vgs:
            put("vg_vg_info", {"vg_uuid": v["vg_uuid"], "vg_name": v.get("vg_name", "")}, 1)
        for lv in element.get("lv", []):
            labels = {k: lv.get(k, "") for k in INFO_LV_KEYS}
            labels.update(vg_uuid=vg.get("vg_uuid", ""), vg_name=vg.get("vg_name", ""))
            put("lv_lv_info", labels, 1)
        for family, gauges, uuid in (("pv", PV_GAUGES, "pv_uuid"), ("vg", VG_GAUGES, "vg_uuid"),
                                     ("lv", LV_GAUGES, "lv_uuid")):
            for record in element.get(family, []):
                for key, name, kind in gauges:
                    put(name, {uuid: record[uuid]}, value_of(kind, record.get(key, "")))
        vgs = element.get("vg", [])
        extent = read_size(vgs[0]["vg_extent_size"]) if vgs else 1.0
        for seg in element.get("pvseg", []):
            labels = {"pv_uuid": seg["pv_uuid"], "lv_uuid": seg["lv_uuid"],
                      "pvseg_start": seg["pvseg_start"]}
            put("pvseg_pvseg_size_bytes", labels, read_size(seg["pvseg_size"]) * extent)
            put("pvseg_pvseg_start", labels, read_number(seg["pvseg_start"]))
    return out


_SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
_LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)",?')


def parse_exposition(text):
    """{(name, labels): value} and {name: (help, type)} of a text exposition."""
    samples, meta = {}, {}
    for line in text.splitlines():
        if line.startswith("# HELP "):
            name, _, help_text = line[7:].partition(" ")
            meta.setdefault(name, [None, None])[0] = help_text
            continue
        if line.startswith("# TYPE "):
            name, _, typ = line[7:].partition(" ")
            meta.setdefault(name, [None, None])[1] = typ
            continue
        m = _SAMPLE.match(line)
        if not m:
            raise AssertionError(f"not a sample line: {line!r}")
        labels = {}
        for lm in _LABEL.finditer(m.group(2) or ""):
            labels[lm.group(1)] = re.sub(r'\\(.)', lambda e: {"n": "\n"}.get(e.group(1), e.group(1)),
                                         lm.group(2))
        key = (m.group(1), tuple(sorted(labels.items())))
        if key in samples:
            raise AssertionError(f"sample given twice: {key}")
        samples[key] = float(m.group(3))
    return samples, {k: tuple(v) for k, v in meta.items()}


def compare(test, got, want):
    missing = sorted(set(want) - set(got))
    extra = sorted(set(got) - set(want))
    wrong = sorted(k for k in set(got) & set(want)
                   if not (got[k] == want[k] or (math.isnan(got[k]) and math.isnan(want[k]))))
    problems = [f"missing {k} = {want[k]}" for k in missing[:20]]
    problems += [f"unexpected {k} = {got[k]}" for k in extra[:20]]
    problems += [f"{k}: got {got[k]}, want {want[k]}" for k in wrong[:20]]
    test.assertFalse(problems, "\n".join(problems))


def promtool_check(test, text):
    """promtool must parse the answer. Its lint may only object to the names the
    family tables fix: gauges ending in _count."""
    promtool = shutil.which("promtool")
    if promtool is None:
        test.skipTest("promtool is not installed")
    proc = subprocess.run([promtool, "check", "metrics"], input=text.encode(),
                          capture_output=True)
    out = (proc.stdout + proc.stderr).decode()
    test.assertIn(proc.returncode, (0, 3), "promtool check metrics:\n" + out)
    for line in out.splitlines():
        test.assertRegex(line, r'^\w+_count non-histogram and non-summary metrics should not '
                               r'have "_count" suffix$', "promtool check metrics:\n" + out)


class LabTest(harness.ServiceTest):
    """One lab for the whole class: building it takes seconds."""

    @classmethod
    def setUpClass(cls):
        if not harness.BINARY or not os.access(harness.BINARY, os.X_OK):
            raise unittest.SkipTest("QUORVANE_BINARY is not set to the built binary")
        reason = lvm_lab.unavailable()
        if reason:
            raise unittest.SkipTest(reason)
        cls.lab = lvm_lab.Lab()
        cls.addClassCleanup(cls.lab.cleanup)
        cls.info = lvm_lab.build_standard(cls.lab)

    def scrape(self, numeric=False):
        """Scrapes the lab once; returns the answer text and the reports lvm
        gave the binary."""
        seen = tempfile.mkdtemp(prefix="seen-", dir=self.tmp)
        service = self.service(fake_lvm=self.lab.fake_lvm(seen_dir=seen, numeric=numeric))
        service.start()
        status, headers, body = service.get("/metrics")
        text = body.decode("utf-8")
        service.stop()
        self.assertEqual(status, 200, text)
        reports = []
        for path in sorted(glob.glob(os.path.join(seen, "seen-*.json"))):
            with open(path) as f:
                reports.append(f.read())
        return service, text, reports


class FamiliesAgainstRealLvm(LabTest):

    def check_against_report(self, numeric):
        service, text, reports = self.scrape(numeric=numeric)
        # One acquisition per family, and the lab did not change between them.
        self.assertEqual(len(reports), 4)
        self.assertEqual(len(set(reports)), 1)
        report = json.loads(reports[0])

        got, meta = parse_exposition(text)
        own = {k: v for k, v in got.items() if k[0].startswith("quorvane_")}
        self.assertEqual(sorted(dict(k[1])["family"] for k in own
                                if k[0] == "quorvane_collect_duration_seconds"),
                         ["lv", "pv", "pvseg", "vg"])
        # build_info, four collect durations, the lvm version (the fake's),
        # the report's age and the two run counts.
        self.assertEqual(len(own), 9)
        self.assertIn(harness.LVM_VERSION_SERIES, text.splitlines())
        got = {k: v for k, v in got.items() if k not in own}
        compare(self, got, expected_samples(report))
        for name, (help_text, typ) in meta.items():
            want = "counter" if name == "quorvane_lvm_runs_total" else "gauge"
            self.assertEqual(typ, want, name)
            self.assertTrue(help_text, name)
        promtool_check(self, text)

        # Real reports read without one conversion failure.
        plain = service.stderr()
        self.assertNotIn("Error parsing", plain)
        self.assertNotIn("Error convert", plain)
        return report, got

    def test_every_sample_matches_the_report(self):
        self.check_against_report(numeric=False)

    def test_numeric_binary_values_read_the_same(self):
        _, words = self.check_against_report(numeric=False)
        _, numbers = self.check_against_report(numeric=True)
        # lv_time and friends are the same in both forms; only the texts of the
        # flags differ, and those must not change a single value.
        self.assertEqual(words, numbers)


class LabStates(LabTest):
    """The states the lab was built for, named one by one."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        report = json.loads(cls.lab.fullreport())
        cls.pv_uuid, cls.vg_uuid, cls.lv_uuid = {}, {}, {}
        for e in report["report"]:
            for pv in e.get("pv", []):
                cls.pv_uuid[pv["pv_name"]] = pv["pv_uuid"]
            for vg in e.get("vg", []):
                cls.vg_uuid[vg["vg_name"]] = vg["vg_uuid"]
                for lv in e.get("lv", []):
                    cls.lv_uuid[(vg["vg_name"], lv["lv_name"])] = lv["lv_uuid"]

    def setUp(self):
        super().setUp()
        _, text, _ = self.scrape()
        self.samples, _ = parse_exposition(text)

    def value(self, name, **labels):
        key = (name, tuple(sorted(labels.items())))
        self.assertIn(key, self.samples)
        return self.samples[key]

    def test_missing_pv_and_partial_vg(self):
        missing = [u for n, u in self.pv_uuid.items() if n == "[unknown]"]
        self.assertEqual(len(missing), 1)
        self.assertEqual(self.value("pv_pv_missing", pv_uuid=missing[0]), 1)
        self.assertEqual(self.value("pv_pv_dev_size_bytes", pv_uuid=missing[0]), 0)
        partial = self.vg_uuid[self.info["partial"]]
        self.assertEqual(self.value("vg_vg_partial", vg_uuid=partial), 1)
        self.assertEqual(self.value("vg_vg_missing_pv_count", vg_uuid=partial), 1)
        main = self.vg_uuid[self.info["main"]]
        self.assertEqual(self.value("vg_vg_partial", vg_uuid=main), 0)

    def test_exported_vg_and_its_pv(self):
        vg = self.vg_uuid[self.info["exported"]]
        self.assertEqual(self.value("vg_vg_exported", vg_uuid=vg), 1)
        self.assertEqual(self.value("vg_vg_exported", vg_uuid=self.vg_uuid[self.info["main"]]), 0)
        exported_pvs = [k for k, v in self.samples.items() if k[0] == "pv_pv_exported" and v == 1]
        self.assertEqual(len(exported_pvs), 1)

    def test_allocatable_and_orphan_pvs(self):
        unalloc = self.pv_uuid[self.info["unallocatable_pv"]]
        self.assertEqual(self.value("pv_pv_allocatable", pv_uuid=unalloc), 0)
        self.assertEqual(self.value("pv_pv_in_use", pv_uuid=unalloc), 1)
        frag = self.pv_uuid[self.info["fragmented_pv"]]
        self.assertEqual(self.value("pv_pv_allocatable", pv_uuid=frag), 1)
        self.assertEqual(self.value("pv_pv_pe_start", pv_uuid=frag), 1024 * 1024)
        orphan = self.pv_uuid[self.info["orphan_pv"]]
        self.assertEqual(self.value("pv_pv_in_use", pv_uuid=orphan), 0)
        self.assertEqual(self.value("pv_pv_allocatable", pv_uuid=orphan), 0)
        self.assertEqual(self.value("pv_pv_dev_size_bytes", pv_uuid=orphan), 32 * 1024 * 1024)
        self.assertEqual(self.value("pvseg_pvseg_size_bytes", pv_uuid=orphan, lv_uuid="",
                                    pvseg_start="0"), 0)

    def test_fragmented_pv_segments_are_apart(self):
        frag = self.pv_uuid[self.info["fragmented_pv"]]
        lv1 = self.lv_uuid[(self.info["main"], "lv1")]
        mib = 1024 * 1024
        # Two free areas, and lv1 in two pieces, each its own series.
        self.assertEqual(self.value("pvseg_pvseg_size_bytes", pv_uuid=frag, lv_uuid="",
                                    pvseg_start="4"), 8 * mib)
        self.assertEqual(self.value("pvseg_pvseg_size_bytes", pv_uuid=frag, lv_uuid="",
                                    pvseg_start="9"), 12 * mib)
        self.assertEqual(self.value("pvseg_pvseg_size_bytes", pv_uuid=frag, lv_uuid=lv1,
                                    pvseg_start="0"), 16 * mib)
        self.assertEqual(self.value("pvseg_pvseg_start", pv_uuid=frag, lv_uuid=lv1,
                                    pvseg_start="8"), 8)
        self.assertEqual(self.value("lv_lv_seg_count", lv_uuid=lv1), 2)

    def test_thin_pool_snapshot_and_metadata_copies(self):
        main = self.info["main"]
        mib = 1024 * 1024
        self.assertEqual(self.value("lv_lv_metadata_size_bytes",
                                    lv_uuid=self.lv_uuid[(main, "pool")]), 4 * mib)
        self.assertEqual(self.value("lv_lv_size_bytes",
                                    lv_uuid=self.lv_uuid[(main, "thin1")]), 100 * mib)
        self.assertEqual(self.value("lv_lv_time", lv_uuid=self.lv_uuid[(main, "thin1")]),
                         1700000100)
        self.assertEqual(self.value("lv_lv_origin_size_bytes",
                                    lv_uuid=self.lv_uuid[(main, "snap")]), 8 * mib)
        self.assertEqual(self.value("vg_vg_snap_count", vg_uuid=self.vg_uuid[main]), 1)
        self.assertEqual(self.value("vg_vg_mda_copies", vg_uuid=self.vg_uuid[main]), 2)
        self.assertEqual(self.value("vg_vg_mda_copies",
                                    vg_uuid=self.vg_uuid[self.info["exported"]]), 0)

    def test_sizes_exact_where_lvm_display_rounds(self):
        report = self.lab.fullreport()
        self.assertIn('"lv_size":"4198498304"', report.replace(" ", ""))
        big = self.lv_uuid[(self.info["odd"], "lv.1+a_b-c")]
        self.assertEqual(self.value("lv_lv_size_bytes", lv_uuid=big), 4198498304)
        thin = self.lv_uuid[(self.info["main"], "thin.big+x_y-z")]
        self.assertEqual(self.value("lv_lv_size_bytes", lv_uuid=thin),
                         (lvm_lab.TEN_TIB_EXTENTS + 1) * lvm_lab.EXTENT_MB * 1024 * 1024)

    def test_info_names_and_relations(self):
        main, odd = self.info["main"], self.info["odd"]

        def info(vg, lv):
            uuid = self.lv_uuid[(vg, lv)]
            found = [dict(k[1]) for k in self.samples
                     if k[0] == "lv_lv_info" and dict(k[1])["lv_uuid"] == uuid]
            self.assertEqual(len(found), 1)
            return found[0]

        odd_lv = info(odd, "lv.1+a_b-c")
        self.assertEqual(odd_lv["lv_full_name"], f"{odd}/lv.1+a_b-c")
        self.assertEqual(odd_lv["vg_name"], odd)
        self.assertEqual(odd_lv["vg_uuid"], self.vg_uuid[odd])
        thin = info(main, "thin.big+x_y-z")
        self.assertEqual(thin["pool_lv"], "pool")
        self.assertEqual(thin["lv_layout"], "thin,sparse")
        self.assertEqual(info(main, "snap")["origin"], "lv4")
        orphan = self.pv_uuid[self.info["orphan_pv"]]
        self.assertEqual(self.samples[("pv_pv_info", tuple(sorted(
            {"pv_uuid": orphan, "pv_name": self.info["orphan_pv"], "vg_uuid": "",
             "vg_name": ""}.items())))], 1)
        vg = self.vg_uuid[odd]
        self.assertEqual(self.value("vg_vg_info", vg_uuid=vg, vg_name=odd), 1)

    def test_inactive_lvs_read_as_lvm_reads_them(self):
        lv1 = self.lv_uuid[(self.info["main"], "lv1")]
        # Nothing can be active without device-mapper: lvm cannot tell, or says no.
        self.assertEqual(self.value("lv_lv_active_locally", lv_uuid=lv1), 0)
        self.assertEqual(self.value("lv_lv_live_table", lv_uuid=lv1), -1)
        self.assertEqual(self.value("lv_lv_check_needed", lv_uuid=lv1), -1)
        self.assertEqual(self.value("lv_lv_skip_activation", lv_uuid=lv1), 0)
        self.assertEqual(self.value("lv_lv_kernel_major", lv_uuid=lv1), -1)
        self.assertEqual(self.value("lv_lv_read_ahead_bytes", lv_uuid=lv1), -1)


if __name__ == "__main__":
    unittest.main()
