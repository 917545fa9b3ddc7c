"""The module's first example in the docs runs and prints what the page says it prints."""

import subprocess
import sys

from first_example import first_example


def test_first_example_prints_what_the_docs_show():
    code, output = first_example()
    done = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == output
