"""The link check on small trees: what it must flag and what it must let be."""

import os
import subprocess
import sys
import tempfile
import unittest

import check_links

HERE = os.path.dirname(os.path.abspath(__file__))


def tree(files):
    """A checkout with these files (path: text) and scripts/run.sh."""
    root = tempfile.mkdtemp(prefix="quorvane-links-")
    for path, text in {"scripts/run.sh": "", **files}.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)
    return root


GUIDE = "# Guide\n\n## The `http` section\n\n## Access control\n\n## Access control\n"

# (name, README.md text, problems expected: fragments, one per problem)
CASES = [
    ("good links", "[g](docs/guide.md) [h](docs/guide.md#the-http-section) "
                   "[again](docs/guide.md#access-control-1) [top](#readme)\n# Readme\n", []),
    ("missing file", "see [ops](docs/ops.md)\n", ["README.md:1: link docs/ops.md: no such file"]),
    ("missing heading", "[x](docs/guide.md#tls)\n", ["no heading #tls in docs/guide.md"]),
    ("missing heading in the same page", "# Readme\n[x](#nothing)\n", ["no heading #nothing in README.md"]),
    ("reference definition", "[ops]: docs/ops.md\n", ["link docs/ops.md: no such file"]),
    ("path in prose", "run `bash scripts/gone.sh` first\n", ["scripts/gone.sh: no such path"]),
    ("path in a code block", "```sh\nbash scripts/run.sh\nbash scripts/gone.sh\n```\n",
     ["README.md:3: scripts/gone.sh: no such path"]),
    ("link out of the repository", "[up](../../etc/passwd)\n", ["outside the repository"]),
    ("urls and patterns are not paths",
     "[w](https://example.org/docs/x.md) docs/pending-*.md /usr/share/docs/x "
     "tests/docs/none.py `[a](no.md)`\n", []),
    ("a link inside a fence is code", "```md\n[a](nothing.md)\n```\n", []),
]


class Cases(unittest.TestCase):

    def test_cases(self):
        for name, readme, expected in CASES:
            with self.subTest(name):
                root = tree({"README.md": readme, "docs/guide.md": GUIDE})
                problems = [p for page in check_links.pages(root)
                            for p in check_links.check_page(root, page)]
                self.assertEqual(len(problems), len(expected), problems)
                for fragment, problem in zip(expected, problems):
                    self.assertIn(fragment, problem)

    def test_later_pages_are_checked(self):
        root = tree({"README.md": "# Readme\n",
                     "docs/pending-tls.md": "[back](../README.md#nope)\n"})
        problems = [p for page in check_links.pages(root)
                    for p in check_links.check_page(root, page)]
        self.assertEqual(problems, ["docs/pending-tls.md:1: link ../README.md#nope: "
                                    "no heading #nope in README.md"])

    def test_exit_status_names_each_broken_link(self):
        script = os.path.join(HERE, "check_links.py")
        broken = tree({"README.md": "[a](docs/a.md) [b](docs/b.md)\n"})
        run = subprocess.run([sys.executable, script, broken], capture_output=True, text=True)
        self.assertEqual(run.returncode, 1, run)
        self.assertIn("docs/a.md", run.stdout)
        self.assertIn("docs/b.md", run.stdout)
        fine = tree({"README.md": "[a](scripts/run.sh)\n"})
        run = subprocess.run([sys.executable, script, fine], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run)


if __name__ == "__main__":
    unittest.main()
