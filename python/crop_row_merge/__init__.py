"""Crop-row points from files to merged results, one field or many.

The merge itself is `_native.merge_points_removing_overlap`; this package reads and writes
fields (.npz, or folders of Parquet or CSV tables), merges one field, many fields on Dask, or
tables (pandas DataFrames, pyarrow Tables) whose survivors keep their own columns and name their
record and source row; it builds a field from labelled points, reports what each junction dropped
and what both or neither of its rows kept, and draws any field. NumPy is its only hard dependency:
Parquet, CSV, DataFrames and building a field need the 'io' extra, batches the 'batch' extra, the
picture the 'plot' extra.

The layers, each in one place: the core (`_field`, `_tables`, `_columns`, `_keys`, `_call`,
`_merge`, `_origins`, `_junctions`, `_checks`, `_errors`, `_extras`), files in `io`, batches in
`batch`, what is built around the merge in `tools`, and the command in `cli`.
"""

import importlib.metadata

from ._checks import check_field, third_points_off_their_rows
from ._columns import DOCUMENTED_COLUMNS, TABLES
from ._errors import FieldError, FieldNotFoundError, FieldWarning, MergeError, MissingExtraError, OutputError
from ._field import Field
from ._merge import merge_field, merge_tables
from .batch.jobs import merge_fields
from .batch.summary import SUMMARY_COLUMNS
from .io.fields import read_field, write_field
from .io.outputs import MERGED_ARRAY
from .tools.build import build_field
from .tools.junctions import JunctionDrops, junction_drops, junction_report
from .tools.plot import plot_field

__version__ = importlib.metadata.version("crop-row-merge")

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
    "merge_tables",
    "plot_field",
    "read_field",
    "third_points_off_their_rows",
    "write_field",
]
