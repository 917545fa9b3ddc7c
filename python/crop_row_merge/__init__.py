"""Crop-row points from files to merged results, one field or many.

The merge itself is `_native.merge_points_removing_overlap`; this package reads and writes
fields (.npz, or folders of Parquet or CSV tables), merges one field, many fields on Dask, or
tables (pandas DataFrames, pyarrow Tables) whose survivors keep their own columns and name their
record and source row; it builds a field from labelled points, reports what each junction dropped
and what both or neither of its rows kept, and draws any field. NumPy is its only hard dependency:
Parquet, CSV, DataFrames and building a field need the 'io' extra, batches the 'batch' extra, the
picture the 'plot' extra, GIS files, GeoDataFrames and coordinate reference systems the 'geo'
extra.

The layers, each in one place: the core (`_field`, `_tables`, `_columns`, `_keys`, `_geometry`,
`_crs`, `_call`, `_merge`, `_origins`, `_junctions`, `_checks`, `_errors`, `_extras`), files in
`io`, batches in `batch`, what is built around the merge in `tools`, and the command in `cli`.

The names below are loaded on first use: importing the package loads neither NumPy nor the
module, so that the command takes Ctrl-C as its own before they load.
"""

from __future__ import annotations

import importlib

# As typing's: type checkers take it for true. Importing typing would take a moment that the
# command, which imports this first, has not yet made its own for Ctrl-C.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from ._checks import check_field, third_points_off_their_rows
    from ._columns import DOCUMENTED_COLUMNS, TABLES
    from ._errors import FieldError, FieldNotFoundError, FieldWarning, MergeError, MissingExtraError, OutputError
    from ._field import Field
    from ._keys import KeyCodes
    from ._merge import merge_field, merge_points, merge_tables
    from .batch.jobs import merge_fields
    from .batch.summary import SUMMARY_COLUMNS
    from .io.fields import read_field, write_field
    from .io.outputs import MERGED_ARRAY
    from .tools.build import build_field
    from .tools.junctions import JunctionDrops, junction_drops, junction_report
    from .tools.plot import plot_field

    __version__: str

__all__ = [
    "DOCUMENTED_COLUMNS",
    "MERGED_ARRAY",
    "SUMMARY_COLUMNS",
    "TABLES",
    "Field",
    "FieldError",
    "FieldNotFoundError",
    "FieldWarning",
    "JunctionDrops",
    "KeyCodes",
    "MergeError",
    "MissingExtraError",
    "OutputError",
    "__version__",
    "build_field",
    "check_field",
    "junction_drops",
    "junction_report",
    "merge_field",
    "merge_fields",
    "merge_points",
    "merge_tables",
    "plot_field",
    "read_field",
    "third_points_off_their_rows",
    "write_field",
]

# The module that each name of __all__ comes from, as imported for type checkers above.
HOMES = {
    "._checks": ("check_field", "third_points_off_their_rows"),
    "._columns": ("DOCUMENTED_COLUMNS", "TABLES"),
    "._errors": ("FieldError", "FieldNotFoundError", "FieldWarning", "MergeError", "MissingExtraError", "OutputError"),
    "._field": ("Field",),
    "._keys": ("KeyCodes",),
    "._merge": ("merge_field", "merge_points", "merge_tables"),
    ".batch.jobs": ("merge_fields",),
    ".batch.summary": ("SUMMARY_COLUMNS",),
    ".io.fields": ("read_field", "write_field"),
    ".io.outputs": ("MERGED_ARRAY",),
    ".tools.build": ("build_field",),
    ".tools.junctions": ("JunctionDrops", "junction_drops", "junction_report"),
    ".tools.plot": ("plot_field",),
}
HOME_OF = {name: home for home, names in HOMES.items() for name in names}


def __getattr__(name: str) -> Any:
    if name == "__version__":
        from importlib import metadata

        value: Any = metadata.version("crop-row-merge")
    elif name in HOME_OF:
        value = getattr(importlib.import_module(HOME_OF[name], __name__), name)
    else:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    globals()[name] = value  # loaded once
    return value


def __dir__() -> list[str]:
    return sorted({*globals(), *__all__})
