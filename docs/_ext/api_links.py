"""Links from the docstrings' names to their pages.

The docstrings name the package's functions, classes and exceptions in plain backticks, so that
they read well in `help()`; on the site, each such name becomes a link to its reference (Python's
own exceptions to Python's documentation). Other backticked words (parameters, columns) stay
literal text. Examples are left as they are.
"""

from __future__ import annotations

import builtins
import re

import crop_row_merge

NAME = re.compile(r"(?<![:`\w])`([\w.]+)`(?![`\w])")
EXCEPTIONS = {name for name, value in vars(builtins).items() if isinstance(value, type) and issubclass(value, BaseException)}


def role(name: str) -> str | None:
    if name in crop_row_merge.__all__ and name != "__version__":
        value = getattr(crop_row_merge, name)
        if isinstance(value, type):
            kind = "exc" if issubclass(value, BaseException) else "class"
        else:
            kind = "func" if callable(value) else "data"
        return f":{kind}:`~crop_row_merge.{name}`"
    if name in EXCEPTIONS:
        return f":exc:`{name}`"
    if name == "_native.merge_points_removing_overlap":
        return f":func:`{name}`"
    return None


def linked(line: str) -> str:
    if line.lstrip().startswith((">>>", "...")):
        return line
    return NAME.sub(lambda found: role(found[1]) or found[0], line)


def docstring(app, what, name, obj, options, lines) -> None:
    if name.startswith(("crop_row_merge", "_native")):
        lines[:] = [linked(line) for line in lines]


def setup(app):
    # After the module's docstring is taken from its stub (priority 100), before numpydoc (500).
    app.connect("autodoc-process-docstring", docstring, priority=200)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
