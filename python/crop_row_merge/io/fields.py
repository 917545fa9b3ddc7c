"""Fields on disk: an .npz file of the three arrays, or a folder of one Parquet or CSV file per
table; a points table alone; the files a field is read from, and the rule that no output may
replace one of them."""

from __future__ import annotations

import os
import pathlib
import stat
import zipfile
import zlib
from collections.abc import Iterable, Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from .._columns import DOCUMENTED_COLUMNS, TABLES, check_mapping, table_names
from .._errors import FieldError, FieldNotFoundError
from .._extras import require
from .._field import Field, PathLike, field_from
from .._tables import Table
from .npz import load_member
from .outputs import TABLE_FORMATS, FieldFormat, matrix_table, write_arrays, write_table

if TYPE_CHECKING:
    import pyarrow

    from .._field import TableLike

POINTS_TABLE = "points_in_rows"
INFORMATION_TABLE = "row_information"
TABLE_SUFFIXES = tuple(f".{format}" for format in TABLE_FORMATS)

# What the zip and .npy readers raise for a damaged or foreign file; RuntimeError for a member
# that is encrypted, or compressed by a method that the zip reader lacks (NotImplementedError).
NPZ_READ_ERRORS = (OSError, ValueError, EOFError, RuntimeError, zipfile.BadZipFile, zlib.error)
# What a path that is no regular file is, as a message names it.
FILE_KINDS = {
    stat.S_IFDIR: "a folder",
    stat.S_IFIFO: "a FIFO",
    stat.S_IFCHR: "a character device",
    stat.S_IFBLK: "a block device",
    stat.S_IFSOCK: "a socket",
}


def as_field(source: Field | Mapping[str, object] | PathLike, columns: Mapping[str, str] | None = None) -> Field:
    """A Field from a path, a Field, or a mapping of the three parameter names to tables."""
    if isinstance(source, Field):
        if columns:
            raise ValueError("columns are given when a field is made or read, not with a Field")
        return source
    if isinstance(source, (str, os.PathLike)):
        return read_field(source, columns=columns)
    if isinstance(source, Mapping):
        return field_from(source, columns)
    raise TypeError(f"expected a path, a Field or a mapping of the three tables, not {type(source).__name__}")


def read_field(path: PathLike, *, columns: Mapping[str, str] | None = None) -> Field:
    """Reads a field: an .npz file holding the three arrays under their parameter names, or a
    folder holding connected_crop_rows, points_in_rows and row_information, each as .parquet or
    .csv (with a header line). A table whose header holds the documented column names (or those
    that `columns` maps them to) is read by name, any other by position. A path that does not
    exist raises FieldNotFoundError, a FieldError and a FileNotFoundError."""
    path = pathlib.Path(path)
    if stat.S_ISDIR(file_mode(path)):
        return _read_folder(path, columns or {})
    if path.suffix != ".npz":
        raise FieldError(f"{path} is neither an .npz file nor a folder of tables")
    return _read_npz(path, columns or {})


def file_mode(path: pathlib.Path) -> int:
    """The file's type and permissions; a missing file and one the user may not reach are told apart."""
    try:
        return path.stat().st_mode
    except FileNotFoundError:
        raise FieldNotFoundError(f"{path} does not exist") from None
    except PermissionError:
        raise FieldError(f"{path}: permission denied (a folder on the way to it cannot be entered)") from None
    except OSError as error:
        raise FieldError(f"{path}: {error.strerror}") from None


def check_regular(path: pathlib.Path) -> None:
    """Refuses a path that is no regular file before anything opens it: a FIFO waits for a writer
    that may never come, a device may never end, and neither holds a table."""
    kind = stat.S_IFMT(file_mode(path))
    if kind != stat.S_IFREG:
        raise FieldError(f"{path} is {FILE_KINDS.get(kind, 'no regular file')}, not a regular file")


def _read_npz(path: pathlib.Path, columns: Mapping[str, str]) -> Field:
    arrays = npz_arrays(path, TABLES)
    try:
        return Field(*(arrays[table] for table in TABLES), columns=columns, sources=[path])
    except FieldError as error:
        raise FieldError(f"{path}: {error}") from error


def npz_arrays(path: pathlib.Path, names: Sequence[str], optional: Sequence[str] = ()) -> dict[str, np.ndarray]:
    """The arrays `names` of an .npz file, and those of `optional` that it holds."""
    check_regular(path)
    try:
        with open(path, "rb") as file:
            if not zipfile.is_zipfile(file):
                raise FieldError(f"{path} is not an .npz file: it is no zip archive of arrays")
            with zipfile.ZipFile(file) as archive:
                # As NumPy names the arrays of an .npz file: by their members' names, less ".npy".
                held = {member.filename.removesuffix(".npy"): member for member in archive.infolist()}
                missing = [name for name in names if name not in held]
                if missing:
                    raise FieldError(f"{path} lacks {', '.join(missing)}; it holds {', '.join(held) or 'nothing'}")
                wanted = [*names, *(name for name in optional if name in held)]
                return {name: load_member(archive, held[name], f"{path}: {name}") for name in wanted}
    except PermissionError:
        raise FieldError(f"cannot read {path}: permission denied") from None
    except NPZ_READ_ERRORS as error:
        if isinstance(error, FieldError):
            raise
        raise FieldError(f"cannot read {path}: {error}") from error


def _read_folder(path: pathlib.Path, columns: Mapping[str, str]) -> Field:
    check_mapping(columns)
    found = folder_tables(path, TABLES)
    tables = [Table(table, found[table][1], columns, source=str(found[table][0])) for table in TABLES]
    # Decoding a table leaves buffers as large as the table itself free in Arrow's pool, which
    # keeps them from the system unless asked: a big field would hold its size twice.
    require("pyarrow", "io", "reading tables").default_memory_pool().release_unused()
    return Field(*tables, columns=columns, sources=[file for file, _ in found.values()])


def folder_tables(
    path: pathlib.Path, names: Sequence[str], optional: Sequence[str] = ()
) -> dict[str, tuple[pathlib.Path, pyarrow.Table]]:
    """The tables `names` of a field's folder, and those of `optional` that it holds, each with
    the file it was read from."""
    tables = {}
    for table in [*names, *optional]:
        found = table_files(path, table)
        if len(found) > 1:
            raise FieldError(f"{path} holds both {table}.parquet and {table}.csv")
        if found:
            tables[table] = (found[0], read_arrow(found[0]))
        elif table in names:
            raise FieldError(f"{path} holds no {table}.parquet or {table}.csv")
    return tables


def read_points(path: PathLike) -> tuple[Any, Any | None]:
    """A points table (.parquet or .csv), or a field's points_in_rows and its row_information
    when it has one: what a field is built from."""
    path = pathlib.Path(path)
    if stat.S_ISDIR(file_mode(path)):
        tables = folder_tables(path, [POINTS_TABLE], [INFORMATION_TABLE])
        information = tables.get(INFORMATION_TABLE)
        return tables[POINTS_TABLE][1], None if information is None else information[1]
    if path.suffix in TABLE_SUFFIXES:
        return read_arrow(path), None
    if path.suffix == ".npz":
        arrays = npz_arrays(path, [POINTS_TABLE], [INFORMATION_TABLE])
        return arrays[POINTS_TABLE], arrays.get(INFORMATION_TABLE)
    raise FieldError(f"{path} is neither a points table (.parquet, .csv) nor a field (.npz, a folder)")


def table_files(folder: pathlib.Path, table: str) -> list[pathlib.Path]:
    """The files of a folder that hold `table`: one, as a field has it, or none, or both formats.
    Whatever holds a table's name counts, so that one that is no file is refused by its name
    rather than taken for missing."""
    return [folder / f"{table}.{format}" for format in TABLE_FORMATS if (folder / f"{table}.{format}").exists()]


def read_arrow(path: pathlib.Path) -> pyarrow.Table:
    """A table file, .parquet or .csv, as Arrow."""
    pa = require("pyarrow", "io", f"reading {path.name}")
    check_regular(path)
    try:
        if path.suffix == ".parquet":
            table = require("pyarrow.parquet", "io", f"reading {path.name}").read_table(path)
        else:
            table = require("pyarrow.csv", "io", f"reading {path.name}").read_csv(path)
        _ = table.column_names  # decoded here, where a name that is not UTF-8 is told with its file
    except PermissionError:
        raise FieldError(f"cannot read {path}: permission denied") from None
    except UnicodeDecodeError as error:
        raise FieldError(f"cannot read {path}: {undecodable_name(path, error)}") from None
    except (OSError, ValueError, pa.ArrowException) as error:
        raise FieldError(f"cannot read {path}: {error}") from error
    return table


def undecodable_name(path: pathlib.Path, error: UnicodeDecodeError) -> str:
    """Which column name is not UTF-8 text, and where its first such byte lies: in a CSV file, its
    place in the header line."""
    name = bytes(error.object)
    where = f"byte 0x{name[error.start]:02x}"
    if path.suffix == ".csv":
        with open(path, "rb") as file:
            found = file.readline(1 << 20).find(name)
        if found >= 0:
            where += f" at line 1, byte {found + error.start + 1}"
    return f"the column name {name!r} is not UTF-8 text ({where})"


def field_files(path: PathLike) -> list[pathlib.Path]:
    """The files that a field at `path` is read from: an .npz file (or whatever the path names),
    or each table file of a folder."""
    path = pathlib.Path(path)
    if path.is_dir():
        return [file for table in TABLES for file in table_files(path, table)]
    return [path]


def refuse_replacing_inputs(outputs: Iterable[pathlib.Path], inputs: Iterable[pathlib.Path]) -> None:
    """Raises FieldError when any output would replace an input: the same path once links are
    resolved, or, where both exist, the same file under another name (a hard link)."""
    by_path: dict[str, pathlib.Path] = {}
    by_file: dict[tuple[int, int], pathlib.Path] = {}
    for source in inputs:
        by_path.setdefault(os.path.realpath(source), source)
        if (identity := file_identity(source)) is not None:
            by_file.setdefault(identity, source)
    for output in outputs:
        replaced = by_path.get(os.path.realpath(output))
        if replaced is None and (identity := file_identity(output)) is not None:
            replaced = by_file.get(identity)
        if replaced is not None:
            raise FieldError(f"the output {output} would replace {replaced}, an input; choose another output")


def field_for_outputs(
    source: Field | Mapping[str, object] | PathLike, outputs: Sequence[pathlib.Path],
    columns: Mapping[str, str] | None = None,
) -> Field:
    """The field that `as_field` makes of `source`, for a call that writes `outputs`: each output
    is refused when it would replace one of the field's files, before they are read when the
    source is a path, and a Field's by the files it was read from."""
    if isinstance(source, (str, os.PathLike)):
        refuse_replacing_inputs(outputs, field_files(source))
    field = as_field(source, columns)
    refuse_replacing_inputs(outputs, field.sources)
    return field


def file_identity(path: pathlib.Path) -> tuple[int, int] | None:
    try:
        status = os.stat(path)
    except OSError:
        return None
    return status.st_dev, status.st_ino


def write_field(
    path: PathLike, field: Field | Mapping[str, TableLike] | PathLike, *, format: FieldFormat | None = None
) -> pathlib.Path:
    """Writes a field (a Field, a mapping of the three tables, or a path to read one from) as an
    .npz file (`format` "npz", the default for a path with that suffix, which it gets when it has
    none), or as a folder of Parquet or CSV files (`format` "parquet", the default otherwise, or
    "csv"), so that `read_field` reads it back: the columns the merge reads under their
    documented names, a points table's other columns as they are. Returns what it wrote."""
    path, format, files = field_outputs(path, format)
    field = field_for_outputs(field, files)
    if format == "npz":
        path.parent.mkdir(parents=True, exist_ok=True)
        write_arrays(path, dict(field))
    elif format in TABLE_FORMATS:
        path.mkdir(parents=True, exist_ok=True)
        for table in TABLES:
            keys = [name for name in DOCUMENTED_COLUMNS[table] if "key" in name]
            write_table(path / f"{table}.{format}", documented_table(field, table), keys=keys)
    else:
        raise ValueError(f"format must be 'npz', 'parquet' or 'csv', not {format!r}")
    return path


def field_outputs(path: PathLike, format: FieldFormat | None) -> tuple[pathlib.Path, FieldFormat, list[pathlib.Path]]:
    """Where write_field writes a field: the path it returns, its format, and every file."""
    path = pathlib.Path(path)
    format = format or ("npz" if path.suffix == ".npz" else "parquet")
    if format == "npz" and path.suffix != ".npz":
        path = path.with_name(path.name + ".npz")
    if format in TABLE_FORMATS:
        return path, format, [path / f"{table}.{format}" for table in TABLES]
    return path, format, [path]


def documented_table(field: Field, table: str) -> pyarrow.Table:
    """A table of the field as Arrow, its read columns under their documented names: the points
    with every column of their own, the others as the module takes them."""
    own = field.tables[table]
    if table != "points_in_rows":
        return matrix_table(field[table], own.documented_names())
    arrow = own.arrow()
    names = list(arrow.column_names)
    for documented, position in zip(DOCUMENTED_COLUMNS[table], own.layout.read):
        if position is not None:
            names[position] = documented
    table_names(table, len(names), names)  # refuses a name now held twice
    return arrow.rename_columns(names)
