"""Runs one end-to-end test module for ctest, so that a skip shows as one.

    python3 run_e2e.py test_web

Exit status: 1 when a test failed; 77 (ctest's SKIP_RETURN_CODE) when none
failed and some were skipped; 0 when all ran and passed.

With CI=true a skip for lack of a program is a failure instead: the install
script (scripts/install-deps.sh test) provides every one, so on a CI machine
such a skip means a broken setup, not a test that cannot run. Those skips are
the ones whose reason says "... is not installed". Other skips (not root, no
loop devices) stay skips there too, each reason printed.
"""

import os
import sys
import unittest

SKIP_RETURN_CODE = 77
MISSING_PROGRAM = "is not installed"


def main(argv):
    if len(argv) != 2:
        print(f"usage: {argv[0]} TEST_MODULE", file=sys.stderr)
        return 2
    suite = unittest.defaultTestLoader.loadTestsFromName(argv[1])
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stderr).run(suite)
    if not result.wasSuccessful():
        return 1
    if not result.skipped:
        return 0
    ci = os.environ.get("CI") == "true"
    missing = False
    for test, reason in result.skipped:
        lacks = MISSING_PROGRAM in reason
        missing = missing or lacks
        verdict = "FAILED under CI=true" if ci and lacks else "skipped"
        print(f"{verdict}: {test.id()}: {reason}", file=sys.stderr)
    ran = result.testsRun - len(result.skipped)
    print(f"{ran} ran and passed, {len(result.skipped)} skipped", file=sys.stderr)
    if ci and missing:
        print("CI=true: the install script provides what these tests lack "
              "(bash scripts/install-deps.sh test)", file=sys.stderr)
        return 1
    return SKIP_RETURN_CODE


if __name__ == "__main__":
    sys.exit(main(sys.argv))
