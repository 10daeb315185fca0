"""The PromQL examples of docs/metrics.md against a real Prometheus scraping the built
binary, which serves a real lab report through a fake lvm."""

import os
import re
import unittest

import harness
import prom

LAB_REPORT = os.path.join(harness.SOURCE_DIR, "tests", "fixtures", "lvm-collector", "lab.json")


def documented_queries():
    """The PromQL blocks of the metric reference, one query per blank-line
    separated part."""
    with open(os.path.join(harness.SOURCE_DIR, "docs", "metrics.md")) as f:
        text = f.read()
    queries = []
    for block in re.findall(r"```promql\n(.*?)```", text, re.S):
        for part in block.strip().split("\n\n"):
            lines = [l for l in part.splitlines() if not l.lstrip().startswith("#")]
            queries.append(" ".join(l.strip() for l in lines))
    return queries


class DocumentedQueries(harness.ServiceTest):

    def test_each_example_returns_series_with_names(self):
        if not harness.BINARY or not os.access(harness.BINARY, os.X_OK):
            self.skipTest("QUORVANE_BINARY is not set to the built binary")
        if prom.PROMETHEUS is None:
            self.skipTest("prometheus is not installed")
        queries = documented_queries()
        self.assertEqual(len(queries), 3, queries)
        service = self.service(fake_lvm=harness.report_lvm(LAB_REPORT)).start()
        self.addCleanup(service.stop)
        p = prom.start_prometheus(f"""
global:
  scrape_interval: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: quorvane
    static_configs:
      - targets: ["127.0.0.1:{service.port}"]
""")
        self.addCleanup(p.stop)
        self.assertTrue(p.wait_for('up{job="quorvane"} == 1'), p.log())
        thin, free, missing = queries
        # Each answer names its objects: the join carried the info labels over.
        result = p.wait_for(thin)
        self.assertTrue(result, thin)
        for series in result:
            self.assertTrue(series["metric"].get("lv_full_name"), series)
            self.assertTrue(series["metric"].get("vg_name"), series)
        self.assertEqual(sorted(s["metric"]["lv_full_name"].split("/")[1] for s in result),
                         ["pool"])
        result = p.wait_for(free)
        self.assertEqual(len(result), 3, result)
        for series in result:
            self.assertTrue(series["metric"].get("vg_name"), series)
        result = p.wait_for(missing)
        self.assertEqual(len(result), 1, result)
        self.assertEqual(result[0]["metric"]["pv_name"], "[unknown]")
        self.assertTrue(result[0]["metric"]["vg_name"])


if __name__ == "__main__":
    unittest.main()
