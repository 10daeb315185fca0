"""Choosing what to collect, over the wire: collect[] per scrape and the collect
section of the configuration."""

import gzip
import re
import subprocess
import unittest

from harness import ServiceTest

PLAIN = "text/plain; charset=utf-8"
PROTOBUF = ("application/vnd.google.protobuf; "
            "proto=io.prometheus.client.MetricFamily; encoding=delimited")
FAMILIES = ("pv", "vg", "lv", "pvseg")


def family_names(text):
    """The metric names of a text answer, by family prefix."""
    names = set(re.findall(rb"^([a-z_]+)[{ ]", text, re.M))
    return {n.decode() for n in names}


def families_in(names):
    return {n.split("_", 1)[0] for n in names if not n.startswith("quorvane_")}


def durations(text):
    return set(re.findall(rb'^quorvane_collect_duration_seconds\{family="([a-z]+)"\}',
                          text, re.M))


class CollectQuery(ServiceTest):
    def setUp(self):
        super().setUp()
        self.svc = self.service(config="collect:\n  families: [pv, vg, lv]\n").start()

    def test_cases_over_the_wire(self):
        # (name, method, query, headers, status, body or families)
        refused = [
            ("unknown", "GET", "collect[]=lvs", {}, b'unknown collector "lvs"\n'),
            ("empty", "GET", "collect[]=", {}, b'unknown collector ""\n'),
            ("turned off", "GET", "collect[]=pvseg", {},
             b'collector "pvseg" is turned off\n'),
            ("unknown after good", "GET", "collect[]=vg&collect[]=LV", {},
             b'unknown collector "LV"\n'),
            ("encoded and unknown", "GET", "collect%5B%5D=%6Cvs", {},
             b'unknown collector "lvs"\n'),
            ("refused gzip stays plain", "GET", "collect[]=x",
             {"Accept-Encoding": "gzip", "Accept": PROTOBUF},
             b'unknown collector "x"\n'),
            ("refused HEAD", "HEAD", "collect[]=x", {}, b""),
        ]
        for name, method, query, headers, body in refused:
            with self.subTest(name):
                runs = len(self.svc.lvm_calls())
                status, got_headers, got = self.svc.request(
                    method, "/metrics?" + query, headers)
                self.assertEqual(status, 400)
                self.assertEqual(got, body)
                self.assertEqual(got_headers["content-type"], PLAIN)
                self.assertNotIn("content-encoding", got_headers)
                if method == "HEAD":
                    self.assertEqual(got_headers["content-length"],
                                     str(len(b'unknown collector "x"\n')))
                # Refused before any lvm run.
                self.assertEqual(len(self.svc.lvm_calls()), runs)

        served = [
            ("none", "", {"pv", "vg", "lv"}, 3),
            ("one", "collect[]=vg", {"vg"}, 1),
            ("repeated", "collect[]=vg&collect[]=vg", {"vg"}, 1),
            ("two", "collect[]=lv&collect[]=pv", {"pv", "lv"}, 2),
            ("others ignored", "foo=1&collect[]=lv&x&bar=%zz", {"lv"}, 1),
            ("encoded brackets", "collect%5B%5D=vg&collect%5b%5d=lv", {"vg", "lv"}, 2),
            ("others only", "foo=bar", {"pv", "vg", "lv"}, 3),
        ]
        for name, query, families, runs in served:
            with self.subTest(name):
                before = len(self.svc.lvm_calls())
                status, headers, body = self.svc.get("/metrics?" + query)
                self.assertEqual(status, 200)
                names = family_names(body)
                self.assertEqual(families_in(names), families)
                self.assertIn("quorvane_build_info", names)
                self.assertEqual(durations(body), {f.encode() for f in families})
                self.assertEqual(len(self.svc.lvm_calls()) - before, runs)

    def test_head_gzip_and_protobuf_answer_as_get(self):
        _, _, text = self.svc.get("/metrics?collect[]=vg")
        status, headers, body = self.svc.request("HEAD", "/metrics?collect[]=vg")
        self.assertEqual((status, body), (200, b""))
        # The one duration sample of a vg-only answer is a timing: its digits
        # may differ by a few between the two scrapes.
        self.assertLessEqual(abs(int(headers["content-length"]) - len(text)), 16)

        status, headers, body = self.svc.get(
            "/metrics?collect[]=vg", {"Accept-Encoding": "gzip"})
        self.assertEqual((status, headers["content-encoding"]), (200, "gzip"))
        plain = gzip.decompress(body)
        self.assertEqual(families_in(family_names(plain)), {"vg"})

        status, headers, body = self.svc.get(
            "/metrics?collect[]=vg&collect[]=pv", {"Accept": PROTOBUF})
        self.assertEqual(status, 200)
        self.assertIn("application/vnd.google.protobuf", headers["content-type"])
        self.assertIn(b"vg_vg_size_bytes", body)
        self.assertIn(b"pv_pv_size_bytes", body)
        self.assertIn(b"quorvane_build_info", body)
        self.assertNotIn(b"lv_lv_size_bytes", body)

    def test_a_selected_answer_passes_promtool(self):
        _, _, body = self.svc.get("/metrics?collect[]=lv")
        run = subprocess.run(["promtool", "check", "metrics"], input=body,
                             capture_output=True)
        # 3: lint only (the names are fixed); anything else is a broken answer.
        self.assertIn(run.returncode, (0, 3), run.stdout + run.stderr)


def family_lines(text, families):
    """The lines of a text answer (comments included) of the families' series."""
    return [line for line in text.split(b"\n")
            if re.match(rb"(# [A-Z]+ )?(%s)_" % b"|".join(f.encode() for f in families), line)]


class SelectedSeries(ServiceTest):
    def test_a_selection_holds_its_families_series_of_a_full_scrape(self):
        # Each scrape builds the records of its own families only, from one
        # lvm run or several: what it shows of them must not change.
        for shared in (False, True):
            svc = self.service(
                config="lvm:\n  shared_report: %s\n" % ("true" if shared else "false")).start()
            _, _, full = svc.get("/metrics")
            for families in (["vg"], ["pv"], ["pv", "lv"], ["lv", "pvseg"], ["pvseg"]):
                with self.subTest(shared=shared, families=families):
                    before = len(svc.lvm_calls())
                    query = "&".join("collect[]=" + f for f in families)
                    status, _, body = svc.get("/metrics?" + query)
                    self.assertEqual(status, 200)
                    want = family_lines(full, families)
                    self.assertTrue(want)
                    self.assertEqual(family_lines(body, families), want)
                    self.assertEqual(families_in(family_names(body)), set(families))
                    self.assertEqual(len(svc.lvm_calls()) - before, 1 if shared else len(families))
            svc.stop()


class CollectSection(ServiceTest):
    def test_exclude_and_warnings(self):
        svc = self.service(config="""\
            collect:
              families: [pv, vg, lv, pvseg, lvs]
              exclude: ['lv_lv_*_percent', vg_vg_info, 'pvseg_*', 'nothing_*']
            """).start()
        status, _, body = svc.get("/metrics")
        self.assertEqual(status, 200)
        names = family_names(body)
        self.assertEqual(families_in(names), {"pv", "vg", "lv"})
        self.assertNotIn("vg_vg_info", names)
        self.assertIn("vg_vg_size_bytes", names)
        self.assertIn("lv_lv_info", names)
        self.assertFalse([n for n in names if re.fullmatch(r"lv_lv_.*_percent", n)])
        # Every segment series is excluded: that family never runs.
        self.assertEqual(durations(body), {b"pv", b"vg", b"lv"})
        self.assertEqual(len(svc.lvm_calls()), 3)
        # Still asked for, it is served empty rather than refused.
        status, _, body = svc.get("/metrics?collect[]=pvseg")
        self.assertEqual(status, 200)
        self.assertEqual(families_in(family_names(body)), set())
        self.assertIn(b"quorvane_build_info{", body)
        self.assertEqual(len(svc.lvm_calls()), 3)
        # Logged at start, before the log file takes over: on standard error.
        log = svc.log() + svc.stderr()
        self.assertRegex(log, r'collect\.families: unknown family \\?"lvs\\?"')
        self.assertRegex(
            log, r'collect\.exclude: pattern \\?"nothing_\*\\?" matches no metric')

    def test_a_single_string_and_a_wrong_type(self):
        svc = self.service(config="""\
            collect:
              families: vg
              exclude: {a: 1}
            """).start()
        status, _, body = svc.get("/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(families_in(family_names(body)), {"vg"})
        self.assertIn(b"vg_vg_info{", body)
        status, _, body = svc.get("/metrics?collect[]=lv")
        self.assertEqual((status, body), (400, b'collector "lv" is turned off\n'))

    def test_no_section_and_no_query_answer_everything(self):
        svc = self.service(config="collect:\n").start()
        status, _, body = svc.get("/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(families_in(family_names(body)), set(FAMILIES))
        self.assertEqual(durations(body), {f.encode() for f in FAMILIES})


if __name__ == "__main__":
    unittest.main()
