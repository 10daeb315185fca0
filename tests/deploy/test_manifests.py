"""deploy/kubernetes: each document parses, the pieces fit together and fit the image,
and the PrometheusRule stays what monitoring/'s rule files make."""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import yaml

SOURCE_DIR = os.environ.get("QUORVANE_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEPLOY = os.path.join(SOURCE_DIR, "deploy", "kubernetes")
GENERATOR = os.path.join(SOURCE_DIR, "scripts", "prometheus-rule.py")


def documents(path):
    with open(path) as f:
        return [d for d in yaml.safe_load_all(f) if d is not None]


def manifest(kind):
    for path in sorted(glob.glob(os.path.join(DEPLOY, "*.yaml"))):
        for doc in documents(path):
            if doc.get("kind") == kind:
                return doc
    raise AssertionError(f"no {kind} in {DEPLOY}")


def generate(monitoring, output, check):
    args = [sys.executable, GENERATOR, "--monitoring", monitoring, "--output", output]
    return subprocess.run(args + (["--check"] if check else []), capture_output=True, text=True)


class Documents(unittest.TestCase):
    def test_every_document_parses_and_names_itself(self):
        paths = sorted(glob.glob(os.path.join(DEPLOY, "*.yaml")))
        self.assertGreaterEqual(len(paths), 7)
        for path in paths:
            with self.subTest(os.path.basename(path)):
                docs = documents(path)
                self.assertTrue(docs)
                for doc in docs:
                    self.assertIn("apiVersion", doc)
                    self.assertIn("kind", doc)
                    if doc["kind"] != "Kustomization":
                        self.assertEqual(doc["metadata"]["name"], "quorvane")

    def test_kustomization_lists_files_that_exist(self):
        kustomization = documents(os.path.join(DEPLOY, "kustomization.yaml"))[0]
        for resource in kustomization["resources"]:
            self.assertTrue(os.path.isfile(os.path.join(DEPLOY, resource)), resource)
        kinds = {documents(os.path.join(DEPLOY, r))[0]["kind"] for r in kustomization["resources"]}
        self.assertEqual(kinds, {"Namespace", "DaemonSet", "Service", "ServiceMonitor",
                                 "PrometheusRule"})


class Fit(unittest.TestCase):
    def setUp(self):
        self.daemonset = manifest("DaemonSet")
        self.pod = self.daemonset["spec"]["template"]["spec"]
        self.container = self.pod["containers"][0]

    def test_selectors_find_the_pods(self):
        pod_labels = self.daemonset["spec"]["template"]["metadata"]["labels"]
        selectors = {
            "DaemonSet": self.daemonset["spec"]["selector"]["matchLabels"],
            "Service": manifest("Service")["spec"]["selector"],
            "PodMonitor": manifest("PodMonitor")["spec"]["selector"]["matchLabels"],
        }
        for kind, selector in selectors.items():
            with self.subTest(kind):
                self.assertLessEqual(selector.items(), pod_labels.items())
        service_labels = manifest("Service")["metadata"]["labels"]
        self.assertLessEqual(
            manifest("ServiceMonitor")["spec"]["selector"]["matchLabels"].items(),
            service_labels.items())

    def test_ports_and_probes_match_the_image(self):
        with open(os.path.join(SOURCE_DIR, "packaging", "container", "quorvane.yaml")) as f:
            image_config = yaml.safe_load(f)
        port = self.container["ports"][0]
        self.assertEqual(port["containerPort"], image_config["port"])
        self.assertEqual(port["containerPort"], 9845)
        self.assertEqual(self.container["args"], ["--config", "/etc/quorvane/quorvane.yaml"])
        for probe in ("livenessProbe", "readinessProbe"):
            self.assertEqual(self.container[probe]["httpGet"],
                             {"path": "/healthz", "port": port["name"]})
        service_port = manifest("Service")["spec"]["ports"][0]
        self.assertEqual(service_port["targetPort"], port["name"])
        for kind, key in (("ServiceMonitor", "endpoints"), ("PodMonitor", "podMetricsEndpoints")):
            endpoint = manifest(kind)["spec"][key][0]
            with self.subTest(kind):
                self.assertEqual(endpoint["path"], image_config["metricsPath"])
                self.assertEqual(endpoint["port"],
                                 service_port["name"] if kind == "ServiceMonitor" else port["name"])

    def test_every_mount_has_its_volume_and_writable_places(self):
        volumes = {v["name"]: v for v in self.pod["volumes"]}
        mounts = {m["mountPath"]: m for m in self.container["volumeMounts"]}
        for m in mounts.values():
            self.assertIn(m["name"], volumes)
        self.assertEqual(len(volumes), len(mounts), "a volume that nothing mounts")
        # A read-only root: the report files and the log need places of their own.
        self.assertTrue(self.container["securityContext"]["readOnlyRootFilesystem"])
        with open(os.path.join(SOURCE_DIR, "packaging", "container", "quorvane.yaml")) as f:
            log_dir = os.path.dirname(yaml.safe_load(f)["log"]["log_path"])
        for writable in ("/tmp", log_dir, "/run/lvm", "/run/lock/lvm"):
            self.assertIn(writable, mounts)
            self.assertFalse(mounts[writable].get("readOnly", False), writable)
        self.assertEqual(volumes[mounts["/dev"]["name"]]["hostPath"]["path"], "/dev")


class PrometheusRule(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quorvane-deploy-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def test_manifest_is_what_the_rule_files_make(self):
        run = generate(os.path.join(SOURCE_DIR, "monitoring"),
                       os.path.join(DEPLOY, "prometheusrule.yaml"), check=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

    def test_check_fails_when_one_rule_changes(self):
        monitoring = os.path.join(self.tmp, "monitoring")
        shutil.copytree(os.path.join(SOURCE_DIR, "monitoring"), monitoring)
        manifest_copy = os.path.join(self.tmp, "prometheusrule.yaml")
        shutil.copy(os.path.join(DEPLOY, "prometheusrule.yaml"), manifest_copy)
        self.assertEqual(generate(monitoring, manifest_copy, check=True).returncode, 0)
        alerts = os.path.join(monitoring, "quorvane-alerts.yml")
        with open(alerts) as f:
            text = f.read()
        self.assertIn("for: 5m", text)
        with open(alerts, "w") as f:
            f.write(text.replace("for: 5m", "for: 6m", 1))
        run = generate(monitoring, manifest_copy, check=True)
        self.assertEqual(run.returncode, 1)
        self.assertIn("+      for: 6m", run.stdout)
        self.assertIn("differs from the rule files", run.stderr)
        # Made again, it agrees.
        self.assertEqual(generate(monitoring, manifest_copy, check=False).returncode, 0)
        self.assertEqual(generate(monitoring, manifest_copy, check=True).returncode, 0)

    def test_groups_are_the_rule_files_groups(self):
        groups = manifest("PrometheusRule")["spec"]["groups"]
        want = []
        for name in ("quorvane-rules.yml", "quorvane-alerts.yml"):
            want += documents(os.path.join(SOURCE_DIR, "monitoring", name))[0]["groups"]
        self.assertEqual(groups, want)

    @unittest.skipUnless(shutil.which("promtool"), "no promtool")
    def test_promtool_accepts_the_rules(self):
        rules = os.path.join(self.tmp, "rules.yml")
        with open(rules, "w") as f:
            yaml.safe_dump({"groups": manifest("PrometheusRule")["spec"]["groups"]}, f)
        run = subprocess.run(["promtool", "check", "rules", rules], capture_output=True,
                             text=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)


if __name__ == "__main__":
    unittest.main()
