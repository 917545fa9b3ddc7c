"""Sphinx configuration of the crop-row-merge documentation (built by scripts/docs)."""

from __future__ import annotations

import pathlib
import sys
from importlib import metadata

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path[:0] = [str(HERE / "_ext"), str(ROOT / "examples")]

# Imported here, so that sphinx-argparse finds it by name whatever the gallery does to sys.path.
import command_parser  # noqa: E402, F401
from offline_inventories import write_inventories  # noqa: E402

project = "crop-row-merge"
author = "the crop-row-merge developers"
copyright = "2026, the crop-row-merge developers"
release = metadata.version("crop-row-merge")
version = release

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.doctest",
    "sphinx.ext.intersphinx",
    "numpydoc",
    "sphinxarg.ext",
    "sphinx_gallery.gen_gallery",
    "sphinx_design",
    "native_stub",
    "api_links",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
exclude_patterns = ["_build", "gallery/README.rst", "auto_gallery/*.ipynb", "auto_gallery/*.py"]
html_static_path = ["_static"]
html_css_files = ["wide.css"]
templates_path = ["_templates"]

# Every reference must resolve: a name that does not is a warning, and warnings fail the build.
nitpicky = True
default_role = "literal"

# Other projects' inventories are written from a table at build time: no network needed.
intersphinx_mapping = write_inventories(HERE / "_build" / "inventories")

myst_enable_extensions = ["colon_fence", "deflist"]
myst_heading_anchors = 4

autosummary_generate = True
autodoc_typehints = "none"
autodoc_default_options = {"members": False}
numpydoc_show_class_members = False
numpydoc_xref_param_type = True
numpydoc_xref_ignore = "all"
numpydoc_xref_aliases = {
    "Field": "crop_row_merge.Field",
    "KeyCodes": "crop_row_merge.KeyCodes",
    "JunctionDrops": "crop_row_merge.JunctionDrops",
    "ndarray": "numpy.ndarray",
    "DataFrame": "pandas.DataFrame",
    "GeoDataFrame": "geopandas.GeoDataFrame",
    "Table": "pyarrow.Table",
    "Client": "distributed.Client",
    "path-like": "os.PathLike",
    "Path": "pathlib.Path",
    "Mapping": "collections.abc.Mapping",
    "Iterable": "collections.abc.Iterable",
    "Callable": "collections.abc.Callable",
    "float": "float",
    "int": "int",
    "str": "str",
    "bool": "bool",
    "dict": "dict",
    "tuple": "tuple",
    "list": "list",
    "None": "None",
}
# Every public function and class says what it takes and shows an example.
numpydoc_validation_checks = {"PR01", "PR02", "PR03", "PR10", "RT02", "EX01"}
# The names (constants) have no docstring of their own: the page of each says what it holds.
numpydoc_validation_exclude = {r"\.[A-Z_]+$"}

# Each page's examples run in a temporary folder of their own, and a FieldWarning that an example
# does not catch fails it: an example that warns shows a mistake.
doctest_global_setup = """
import os as _os
import tempfile as _tempfile
import warnings as _warnings
import crop_row_merge as _crop_row_merge
_doctest_home = _os.getcwd()
_doctest_folder = _tempfile.TemporaryDirectory()
_os.chdir(_doctest_folder.name)
_warnings.simplefilter("error", _crop_row_merge.FieldWarning)
"""
doctest_global_cleanup = """
_os.chdir(_doctest_home)
_doctest_folder.cleanup()
_warnings.resetwarnings()
"""

sphinx_gallery_conf = {
    "examples_dirs": "gallery",
    "gallery_dirs": "auto_gallery",
    "filename_pattern": r"/plot_",
    "image_scrapers": ("matplotlib", "gallery_pictures.written_pictures"),
    "download_all_examples": False,
    "remove_config_comments": True,
    "reset_modules": (),
    "within_subsection_order": "FileNameSortKey",
}

html_theme = "pydata_sphinx_theme"
html_title = "crop-row-merge"
html_theme_options = {
    "navigation_with_keys": False,
    "show_toc_level": 2,
    "secondary_sidebar_items": ["page-toc"],
}
html_show_sourcelink = False
# The pages read from start to end get the whole width.
html_sidebars = {page: [] for page in ("index", "install", "tutorial", "changelog", "contributing")}
