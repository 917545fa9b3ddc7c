"""Cross-references to other projects' documentation without fetching their inventories.

The build machine may have no way to the projects' sites, so intersphinx cannot download their
objects.inv files. Instead, this module writes one small inventory per project from the table
below (the names these pages refer to, each with its page on the project's public site) and
hands intersphinx those files. A name missing here shows up as a warning of the build, which
fails it: add the name, with its page, to the table.
"""

from __future__ import annotations

import pathlib
import zlib

# project: (its documentation's base URL, {role: {name: page below the base URL}}).
PROJECTS: dict[str, tuple[str, dict[str, dict[str, str]]]] = {
    "python": ("https://docs.python.org/3/", {
        "py:class": {
            "pathlib.Path": "library/pathlib.html#pathlib.Path",
            "os.PathLike": "library/os.html#os.PathLike",
            "str": "library/stdtypes.html#str",
            "bytes": "library/stdtypes.html#bytes",
            "int": "library/functions.html#int",
            "float": "library/functions.html#float",
            "bool": "library/functions.html#bool",
            "dict": "library/stdtypes.html#dict",
            "list": "library/stdtypes.html#list",
            "tuple": "library/stdtypes.html#tuple",
            "object": "library/functions.html#object",
            "collections.abc.Mapping": "library/collections.abc.html#collections.abc.Mapping",
            "collections.abc.Iterable": "library/collections.abc.html#collections.abc.Iterable",
            "collections.abc.Callable": "library/collections.abc.html#collections.abc.Callable",
            "collections.abc.Sequence": "library/collections.abc.html#collections.abc.Sequence",
            "typing.SupportsFloat": "library/typing.html#typing.SupportsFloat",
            "typing.SupportsIndex": "library/typing.html#typing.SupportsIndex",
        },
        "py:exception": {
            name: f"library/exceptions.html#{name}"
            for name in (
                "BaseException", "Exception", "ValueError", "TypeError", "OverflowError", "MemoryError",
                "ImportError", "OSError", "FileNotFoundError", "KeyboardInterrupt", "SystemExit",
                "UserWarning", "KeyError",
            )
        },
        "py:data": {name: f"library/constants.html#{name}" for name in ("None", "True", "False")},
        "std:term": {
            "iterable": "glossary.html#term-iterable",
            "mapping": "glossary.html#term-mapping",
            "sequence": "glossary.html#term-sequence",
            "path-like object": "glossary.html#term-path-like-object",
        },
        "py:function": {
            "warnings.warn": "library/warnings.html#warnings.warn",
            "warnings.simplefilter": "library/warnings.html#warnings.simplefilter",
            "float": "library/functions.html#float",
            "repr": "library/functions.html#repr",
            "callable": "library/functions.html#callable",
        },
        "py:attribute": {"BaseException.__notes__": "library/exceptions.html#BaseException.__notes__"},
        "py:module": {"warnings": "library/warnings.html"},
    }),
    "numpy": ("https://numpy.org/doc/stable/", {
        "py:class": {
            "numpy.ndarray": "reference/generated/numpy.ndarray.html#numpy.ndarray",
            "numpy.float64": "reference/arrays.scalars.html#numpy.float64",
            "numpy.typing.NDArray": "reference/typing.html#numpy.typing.NDArray",
        },
        "py:function": {
            "numpy.savez": "reference/generated/numpy.savez.html#numpy.savez",
            "numpy.load": "reference/generated/numpy.load.html#numpy.load",
            "numpy.asarray": "reference/generated/numpy.asarray.html#numpy.asarray",
            "numpy.copy": "reference/generated/numpy.copy.html#numpy.copy",
        },
    }),
    "pandas": ("https://pandas.pydata.org/docs/", {
        "py:class": {"pandas.DataFrame": "reference/api/pandas.DataFrame.html#pandas.DataFrame"},
        "py:function": {
            "pandas.read_parquet": "reference/api/pandas.read_parquet.html#pandas.read_parquet",
            "pandas.read_csv": "reference/api/pandas.read_csv.html#pandas.read_csv",
        },
    }),
    "pyarrow": ("https://arrow.apache.org/docs/", {
        "py:class": {"pyarrow.Table": "python/generated/pyarrow.Table.html#pyarrow.Table"},
        "py:function": {
            "pyarrow.parquet.write_table": "python/generated/pyarrow.parquet.write_table.html"
            "#pyarrow.parquet.write_table",
            "pyarrow.parquet.read_table": "python/generated/pyarrow.parquet.read_table.html"
            "#pyarrow.parquet.read_table",
        },
    }),
    "geopandas": ("https://geopandas.org/en/stable/", {
        "py:class": {
            "geopandas.GeoDataFrame": "docs/reference/api/geopandas.GeoDataFrame.html#geopandas.GeoDataFrame",
        },
        "py:method": {
            "geopandas.GeoDataFrame.estimate_utm_crs": "docs/reference/api/geopandas.GeoDataFrame.estimate_utm_crs.html"
            "#geopandas.GeoDataFrame.estimate_utm_crs",
        },
    }),
    "dask": ("https://docs.dask.org/en/stable/", {
        "std:doc": {"deploying": "deploying.html"},
    }),
    "distributed": ("https://distributed.dask.org/en/stable/", {
        "py:class": {
            "distributed.Client": "api.html#distributed.Client",
            "distributed.LocalCluster": "api.html#distributed.LocalCluster",
        },
    }),
}


def write_inventories(folder: pathlib.Path) -> dict[str, tuple[str, str]]:
    """Writes each project's inventory into `folder` and returns the intersphinx mapping to them."""
    folder.mkdir(parents=True, exist_ok=True)
    mapping = {}
    for project, (url, roles) in PROJECTS.items():
        path = folder / f"{project}.inv"
        path.write_bytes(inventory(project, roles))
        mapping[project] = (url, str(path))
    return mapping


def inventory(project: str, roles: dict[str, dict[str, str]]) -> bytes:
    """An objects.inv file (version 2) naming each object of `roles` at its page."""
    header = f"# Sphinx inventory version 2\n# Project: {project}\n# Version: stable\n"
    header += "# The remainder of this file is compressed using zlib.\n"
    lines = "".join(
        f"{name} {role} 1 {page} -\n" for role, names in roles.items() for name, page in sorted(names.items())
    )
    return header.encode() + zlib.compress(lines.encode())
