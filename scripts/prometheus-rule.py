#!/usr/bin/env python3
"""Makes deploy/kubernetes/prometheusrule.yaml, the Prometheus Operator's form of
the rule files in monitoring/, so that the two never say different things.

    scripts/prometheus-rule.py            rewrites the manifest
    scripts/prometheus-rule.py --check    fails (status 1, with a diff) when the
                                          manifest is not what the rule files make
"""

import argparse
import difflib
import os
import sys

import yaml

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The recording rules first: the alerts read their series.
RULE_FILES = ("quorvane-rules.yml", "quorvane-alerts.yml")


class _Dumper(yaml.SafeDumper):
    pass


def _text(dumper, value):
    # Multi-line expressions and descriptions stay readable blocks.
    style = "|" if "\n" in value else None
    return dumper.represent_scalar("tag:yaml.org,2002:str", value, style=style)


_Dumper.add_representer(str, _text)


def render(monitoring_dir):
    groups = []
    for name in RULE_FILES:
        with open(os.path.join(monitoring_dir, name)) as f:
            groups.extend(yaml.safe_load(f)["groups"])
    manifest = {
        "apiVersion": "monitoring.coreos.com/v1",
        "kind": "PrometheusRule",
        "metadata": {
            "name": "quorvane",
            "labels": {"app.kubernetes.io/name": "quorvane"},
        },
        "spec": {"groups": groups},
    }
    header = ("# Made by scripts/prometheus-rule.py from monitoring/"
              + " and monitoring/".join(RULE_FILES)
              + ": edit those and run it again.\n")
    return header + yaml.dump(manifest, Dumper=_Dumper, sort_keys=False, width=100,
                              allow_unicode=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--monitoring", default=os.path.join(SOURCE_DIR, "monitoring"))
    parser.add_argument("--output", default=os.path.join(
        SOURCE_DIR, "deploy", "kubernetes", "prometheusrule.yaml"))
    args = parser.parse_args()
    text = render(args.monitoring)
    if not args.check:
        with open(args.output, "w") as f:
            f.write(text)
        return 0
    try:
        with open(args.output) as f:
            current = f.read()
    except FileNotFoundError:
        current = ""
    if current == text:
        return 0
    sys.stdout.writelines(difflib.unified_diff(
        current.splitlines(True), text.splitlines(True), args.output, "from monitoring/"))
    print(f"{args.output} differs from the rule files: run scripts/prometheus-rule.py",
          file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
