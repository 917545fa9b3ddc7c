"""The first example of the module's how-to page, its code and the output it shows, read from the
page itself."""

from __future__ import annotations

import pathlib
import re

PAGE = pathlib.Path(__file__).resolve().parents[1] / "docs" / "how-to" / "module.md"
HEADING = "## A first example\n"
CODE_THEN_OUTPUT = re.compile(r"```python\n(?P<code>.*?)```.*?```text\n(?P<output>.*?)```", re.S)


def first_example() -> tuple[str, str]:
    """(code, printed output) of the first Python block after the heading and the text block after it."""
    section = PAGE.read_text().split(HEADING, 1)[1]
    found = CODE_THEN_OUTPUT.search(section)
    assert found, "the module's first example has lost its code or output block"
    return found["code"], found["output"]
