"""Fields in files: an .npz file of the three arrays, or a folder of one Parquet or CSV file per
table (and the points' own names for documented columns, and the field's CRS, where its writer
kept them); a points table alone, in any of the formats it comes in (Parquet and GeoParquet, CSV,
and the GIS files of io.geo); the files a field is read from, and the rule that no output may
replace one of them. The files may lie on the disk or in an object store (see storage)."""

from __future__ import annotations

import json
import os
import pathlib
import stat
import zipfile
import zlib
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, TypeGuard

import numpy as np

from .._columns import DOCUMENTED_COLUMNS, GEOMETRY, TABLES, check_mapping, table_names
from .._crs import projjson
from .._errors import FieldError, FieldNotFoundError
from .._extras import require
from .._field import Field, PathLike, field_from
from .._tables import Table
from .geo import GIS_DRIVERS, geo_output, geometry_table, gis_files, read_gis
from .npz import load_member
from .outputs import TABLE_FORMATS, FieldFormat, matrix_table, write_arrays, write_table
from .storage import (
    FOLDER_MODE,
    Location,
    StoredPath,
    entries,
    location,
    make_folder,
    mode,
    opened,
    output_file,
    read_whole,
    remove,
    same_as,
)

if TYPE_CHECKING:
    import pyarrow

    from .._field import TableLike
    from ..tools.build import NeighbourLimits

CONNECTED_TABLE = "connected_crop_rows"
POINTS_TABLE = "points_in_rows"
INFORMATION_TABLE = "row_information"
TABLE_SUFFIXES = tuple(f".{format}" for format in TABLE_FORMATS)
# The files a points table alone may be.
POINTS_SUFFIXES = (*TABLE_SUFFIXES, *GIS_DRIVERS)
# In a field's folder: the points' own names of documented columns, {"x": "easting", ...}, where
# the field was written with them.
COLUMNS_FILE = "columns.json"
# In a field's folder, as PROJJSON, and in an .npz field, as the UTF-8 bytes of that text: its CRS.
CRS_FILE = "crs.json"
CRS_MEMBER = "crs"
# What a field's writer records beside its tables.
RECORD_FILES = (COLUMNS_FILE, CRS_FILE)
# Bytes a Parquet file is read by at a time.
PARQUET_BUFFER = 1 << 20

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


def as_field(
    source: Field | Mapping[str, object] | PathLike | Location,
    columns: Mapping[str, str] | None = None,
    limits: NeighbourLimits | None = None,
    crs: object = None,
    storage_options: Mapping[str, Any] | None = None,
) -> Field:
    """A Field from a path or URL, a Field, or a mapping of the three parameter names to tables; a
    path that holds points alone (see points_alone) gives the field built from them, as connect
    builds it with `limits`. `crs` is the field's CRS where its points have none of their own."""
    if isinstance(source, Field):
        if columns or crs is not None:
            raise ValueError("columns and crs are given when a field is made or read, not with a Field")
        return source
    if is_path(source):
        source = location(source, storage_options)
        if points_alone(source):
            from ..tools.build import DEFAULT_LIMITS, connect_points

            return connect_points(source, columns or {}, limits or DEFAULT_LIMITS, crs)
        return read_field(source, columns=columns, crs=crs)
    if isinstance(source, Mapping):
        return field_from(source, columns, crs)
    raise TypeError(f"expected a path, a Field or a mapping of the three tables, not {type(source).__name__}")


def is_path(source: object) -> TypeGuard[PathLike | Location]:
    """Whether `source` names files: a path, or a URL of a store."""
    return isinstance(source, (str, os.PathLike, StoredPath))


def read_field(
    path: PathLike | Location, *, columns: Mapping[str, str] | None = None, crs: object = None,
    storage_options: Mapping[str, Any] | None = None,
) -> Field:
    """Reads a field from an ``.npz`` file or a folder of tables.

    Parameters
    ----------
    path : path-like or str
        An ``.npz`` file holding the three arrays under their parameter names, or a folder
        holding ``connected_crop_rows``, ``points_in_rows`` and ``row_information``, each as
        ``.parquet`` or ``.csv`` (with a header line). A table whose header holds the documented
        column names (or those that `columns` maps them to) is read by name, any other by
        position; a ``columns.json`` beside the tables adds its mapping. A URL of an object
        store (``s3://bucket/field``, or any scheme that fsspec knows) names an object or a prefix
        that holds the tables as a folder does.
    columns : mapping of str to str, optional
        Documented column names (``row_key_1``, ``x``, ...) mapped to the tables' own.
    crs : object, optional
        The field's CRS where neither its writer recorded one nor its points have one (anything
        pyproj reads); it may not contradict theirs.
    storage_options : mapping, optional
        Options of the object store's file system where a path is a URL (s3fs's ``key``,
        ``secret``, ``endpoint_url``, ...); by default its credentials come from the environment.

    Returns
    -------
    Field
        The field, its tables as they came.

    Raises
    ------
    FieldNotFoundError
        The path does not exist (a `FieldError` and a `FileNotFoundError`).
    FieldError
        A file that cannot be used: no regular file, a damaged or foreign ``.npz`` archive, a
        table missing, a header that is not UTF-8.

    Examples
    --------
    Two crop rows of one line along x, (1, 1) from 0 to 10 and (2, 1) from 9 to 20, a point every
    0.5; their field built from the points alone:

    >>> import numpy as np
    >>> import crop_row_merge as crm
    >>> x = np.r_[np.linspace(0, 10, 21), np.linspace(9, 20, 23)]
    >>> points = np.column_stack([np.repeat([1.0, 2.0], [21, 23]), np.ones(44), x, np.zeros(44)])
    >>> field = crm.build_field(points)
    >>> crm.write_field("north", field)
    PosixPath('north')
    >>> crm.read_field("north")
    Field(connected_crop_rows 2 x 11, points_in_rows 44 x 4, row_information 2 x 11)
    >>> crm.read_field("south.npz")
    Traceback (most recent call last):
    ...
    crop_row_merge._errors.FieldNotFoundError: south.npz does not exist
    """
    path = location(path, storage_options)
    if stat.S_ISDIR(file_mode(path)):
        return _read_folder(path, columns or {}, crs)
    if path.suffix != ".npz":
        raise FieldError(f"{path} is neither an .npz file nor a folder of tables")
    return _read_npz(path, columns or {}, crs)


def file_mode(path: Location) -> int:
    """The file's type and permissions; a missing file and one the user may not reach are told apart."""
    if isinstance(path, StoredPath):
        return mode(path)
    try:
        return path.stat().st_mode
    except FileNotFoundError:
        raise FieldNotFoundError(f"{path} does not exist") from None
    except PermissionError:
        raise FieldError(f"{path}: permission denied (a folder on the way to it cannot be entered)") from None
    except OSError as error:
        raise FieldError(f"{path}: {error.strerror}") from None


def check_regular(path: Location) -> None:
    """Refuses a path that is no regular file before anything opens it: a FIFO waits for a writer
    that may never come, a device may never end, and neither holds a table."""
    kind = stat.S_IFMT(file_mode(path))
    if kind != stat.S_IFREG:
        raise FieldError(f"{path} is {FILE_KINDS.get(kind, 'no regular file')}, not a regular file")


def _read_npz(path: Location, columns: Mapping[str, str], crs: object) -> Field:
    arrays = npz_arrays(path, TABLES, [CRS_MEMBER])
    try:
        return Field(*(arrays[table] for table in TABLES), columns=columns, sources=[path], crs=crs,
                     file_crs=npz_crs(arrays))
    except FieldError as error:
        raise FieldError(f"{path}: {error}") from error


def npz_crs(arrays: Mapping[str, np.ndarray]) -> str | None:
    """The CRS an .npz field records, as the text of its PROJJSON."""
    stored = arrays.get(CRS_MEMBER)
    if stored is None:
        return None
    try:
        return stored.astype(np.uint8).tobytes().decode("utf-8")
    except UnicodeDecodeError as error:
        raise FieldError(f"its array {CRS_MEMBER} holds no CRS (the UTF-8 text of PROJJSON): {error}") from None


def npz_arrays(path: Location, names: Sequence[str], optional: Sequence[str] = ()) -> dict[str, np.ndarray]:
    """The arrays `names` of an .npz file, and those of `optional` that it holds."""
    check_regular(path)
    try:
        with opened(path) as file:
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


def _read_folder(path: Location, columns: Mapping[str, str], crs: object) -> Field:
    folder = read_folder(path, TABLES)
    columns = {**folder.columns, **columns}
    check_mapping(columns)
    tables = [Table(table, folder.tables[table][1], columns, source=str(folder.tables[table][0])) for table in TABLES]
    # Decoding a table leaves buffers as large as the table itself free in Arrow's pool, which
    # keeps them from the system unless asked: a big field would hold its size twice.
    require("pyarrow", "io", "reading tables").default_memory_pool().release_unused()
    return Field(*tables, columns=columns, sources=field_files(path), crs=crs, file_crs=folder.crs)


@dataclass(frozen=True)
class Folder:
    """What a field's folder holds: its tables, each with the file it was read from, and what its
    writer recorded beside them, the points' own names of documented columns and the CRS (the text
    of its PROJJSON)."""

    tables: dict[str, tuple[Location, pyarrow.Table]]
    columns: dict[str, str]
    crs: str | None


def read_folder(path: Location, names: Sequence[str], optional: Sequence[str] = ()) -> Folder:
    """The tables `names` of a field's folder, those of `optional` that it holds, and its records;
    in a store, every file of them fetched side by side."""
    files: dict[str, Location] = {}
    for table in [*names, *optional]:
        found = table_files(path, table)
        if len(found) > 1:
            raise FieldError(f"{path} holds both {table}.parquet and {table}.csv")
        if found:
            files[table] = found[0]
        elif table in names:
            raise FieldError(f"{path} holds no {table}.parquet or {table}.csv")
    records = {name: path / name for name in RECORD_FILES if holds_file(path, name)}
    stored = [file for file in [*records.values(), *files.values()] if isinstance(file, StoredPath)]
    contents: dict[Location, bytes] = dict(zip(stored, read_whole(stored)))
    texts = {name: record_text(file, contents.get(file)) for name, file in records.items()}
    return Folder(
        {table: (file, read_arrow(file, contents.get(file))) for table, file in files.items()},
        recorded_columns(path / COLUMNS_FILE, texts.get(COLUMNS_FILE)),
        texts.get(CRS_FILE),
    )


def holds_file(folder: Location, name: str) -> bool:
    """Whether a folder holds a file of that name; a store's prefix is listed once for all."""
    if isinstance(folder, StoredPath):
        return name in entries(folder)
    return (folder / name).is_file()


def record_text(file: Location, contents: bytes | None) -> str | None:
    """The text of a record that a folder's writer left beside its tables (from `contents`, where
    they were fetched already from a store); None where there is none."""
    try:
        if isinstance(file, StoredPath):
            return (contents if contents is not None else read_whole([file])[0]).decode("utf-8")
        return file.read_text(encoding="utf-8")
    except FileNotFoundError:
        return None
    except (OSError, ValueError) as error:
        raise FieldError(f"cannot read {file}: {getattr(error, 'strerror', None) or error}") from error


def recorded_columns(file: Location, text: str | None) -> dict[str, str]:
    """The points' own names of documented columns that a folder's writer recorded in `file`, if
    any."""
    if text is None:
        return {}
    try:
        mapping = json.loads(text)
    except ValueError as error:
        raise FieldError(f"cannot read {file}: {error}") from error
    if not (isinstance(mapping, dict) and all(isinstance(name, str) for item in mapping.items() for name in item)):
        raise FieldError(f"{file} is no mapping of documented column names to the points' own")
    return mapping


def write_record(file: Location, text: str | None) -> None:
    """Writes a record beside a field's tables; a record left there from an earlier field goes
    when this one has none."""
    if text is None:
        remove(file)
        return
    with output_file(file) as written:
        written.write((text + "\n").encode("utf-8"))


@dataclass(frozen=True)
class Points:
    """Points to build a field from: the points table, a row_information table where they came
    with one, the points' own names of documented columns and the CRS that their folder or .npz
    file recorded, and the files they were read from."""

    table: Any
    information: Any | None
    columns: dict[str, str]
    sources: list[Location]
    crs: str | None = None


def points_alone(path: PathLike | Location) -> bool:
    """Whether `path` holds points to build a field from rather than a field: a points table
    (.parquet, .csv, or a GIS file), or a folder or an .npz file with points_in_rows but no
    connected_crop_rows."""
    path = location(path)
    if is_folder(path):
        return bool(table_files(path, POINTS_TABLE)) and not table_files(path, CONNECTED_TABLE)
    if path.suffix in POINTS_SUFFIXES:
        return True
    if path.suffix != ".npz" or not is_file(path):
        return False
    try:
        with opened(path) as file, zipfile.ZipFile(file) as archive:
            held = {name.removesuffix(".npy") for name in archive.namelist()}
    except (*NPZ_READ_ERRORS, FieldError):
        return False  # reading it as a field says what is wrong
    return POINTS_TABLE in held and CONNECTED_TABLE not in held


def is_folder(path: Location) -> bool:
    """Whether `path` is a folder (in a store, a prefix that holds objects); False where there is
    nothing."""
    if isinstance(path, pathlib.Path):
        return path.is_dir()
    try:
        return mode(path) == FOLDER_MODE
    except FieldNotFoundError:
        return False


def is_file(path: Location) -> bool:
    if isinstance(path, pathlib.Path):
        return path.is_file()
    try:
        return stat.S_ISREG(mode(path))
    except FieldNotFoundError:
        return False


def read_points(path: PathLike | Location) -> Points:
    """A points table (.parquet, GeoParquet among them, .csv, or a GIS file: .gpkg, .shp, .fgb,
    .geojson), or a field's points_in_rows and its row_information when it has one: what a field
    is built from."""
    path = location(path)
    if stat.S_ISDIR(file_mode(path)):
        folder = read_folder(path, [POINTS_TABLE], [INFORMATION_TABLE])
        information = folder.tables.get(INFORMATION_TABLE)
        return Points(folder.tables[POINTS_TABLE][1], None if information is None else information[1],
                      folder.columns, field_files(path), folder.crs)
    if path.suffix in POINTS_SUFFIXES:
        return Points(read_arrow(path), None, {}, field_files(path))
    if path.suffix == ".npz":
        arrays = npz_arrays(path, [POINTS_TABLE], [INFORMATION_TABLE, CRS_MEMBER])
        return Points(arrays[POINTS_TABLE], arrays.get(INFORMATION_TABLE), {}, [path], npz_crs(arrays))
    raise FieldError(
        f"{path} is neither a points table ({', '.join(POINTS_SUFFIXES)}) nor a field (.npz, a folder)"
    )


def table_files(folder: Location, table: str) -> list[Location]:
    """The files of a folder that hold `table`: one, as a field has it, or none, or both formats.
    Whatever holds a table's name counts, so that one that is no file is refused by its name
    rather than taken for missing. A store's prefix is listed once for all its tables."""
    names = [f"{table}.{format}" for format in TABLE_FORMATS]
    if isinstance(folder, StoredPath):
        return [folder / name for name in names if name in entries(folder)]
    return [folder / name for name in names if (folder / name).exists()]


def read_arrow(path: Location, contents: bytes | None = None) -> pyarrow.Table:
    """A table file as Arrow: .parquet (GeoParquet keeps its `geo` metadata), .csv, or a GIS file
    (io.geo), whose geometry comes as WKB tagged with its CRS; from `contents`, where they were
    fetched already from a store."""
    pa = require("pyarrow", "io", f"reading {path.name}")
    if isinstance(path, pathlib.Path):
        check_regular(path)
    if path.suffix in GIS_DRIVERS:
        return read_gis(path, contents)
    source: Any = path
    if isinstance(path, StoredPath):
        source = pa.BufferReader(contents if contents is not None else read_whole([path])[0])
    try:
        if path.suffix == ".parquet":
            table = read_parquet(source, path.name)
        else:
            table = require("pyarrow.csv", "io", f"reading {path.name}").read_csv(source)
        _ = table.column_names  # decoded here, where a name that is not UTF-8 is told with its file
    except PermissionError:
        raise FieldError(f"cannot read {path}: permission denied") from None
    except UnicodeDecodeError as error:
        raise FieldError(f"cannot read {path}: {undecodable_name(path, error)}") from None
    except (OSError, ValueError, pa.ArrowException) as error:
        raise FieldError(f"cannot read {path}: {error}") from error
    return table


def read_parquet(source: Any, name: str) -> pyarrow.Table:
    """A Parquet file (a local path, or a store's object fetched whole), each column read into one
    array, its pages read as they are decoded: pre-buffering held the whole file's compressed
    pages beside the table (0.27 GB more at 10 million points, and slower). No dataset is made,
    as read_table makes one."""
    parquet = require("pyarrow.parquet", "io", f"reading {name}")
    with parquet.ParquetFile(source, pre_buffer=False, buffer_size=PARQUET_BUFFER) as file:
        table: pyarrow.Table = file.read()
    return table


def undecodable_name(path: Location, error: UnicodeDecodeError) -> str:
    """Which column name is not UTF-8 text, and where its first such byte lies: in a CSV file, its
    place in the header line."""
    name = bytes(error.object)
    where = f"byte 0x{name[error.start]:02x}"
    if path.suffix == ".csv":
        with opened(path) as file:
            found = file.readline(1 << 20).find(name)
        if found >= 0:
            where += f" at line 1, byte {found + error.start + 1}"
    return f"the column name {name!r} is not UTF-8 text ({where})"


def field_files(path: PathLike | Location) -> list[Location]:
    """The files that a field at `path` is read from: an .npz file or a GIS file with its parts
    (or whatever the path names), or each table file of a folder, and its records of column names
    and CRS."""
    path = location(path)
    if is_folder(path):
        recorded = [path / name for name in RECORD_FILES if holds_file(path, name)]
        return [file for table in TABLES for file in table_files(path, table)] + recorded
    return gis_files(path)


def refuse_replacing_inputs(outputs: Iterable[Location], inputs: Iterable[Location]) -> None:
    """Raises FieldError when any output would replace an input: the same path once links are
    resolved (the same URL, in a store), or, where both exist, the same file under another name
    (a hard link)."""
    by_path: dict[str, Location] = {}
    by_file: dict[tuple[int, int], Location] = {}
    for source in inputs:
        by_path.setdefault(same_as(source), source)
        if (identity := file_identity(source)) is not None:
            by_file.setdefault(identity, source)
    for output in outputs:
        replaced = by_path.get(same_as(output))
        if replaced is None and (identity := file_identity(output)) is not None:
            replaced = by_file.get(identity)
        if replaced is not None:
            raise FieldError(f"the output {output} would replace {replaced}, an input; choose another output")


def field_for_outputs(
    source: Field | Mapping[str, object] | PathLike | Location, outputs: Sequence[Location],
    columns: Mapping[str, str] | None = None, limits: NeighbourLimits | None = None, crs: object = None,
    storage_options: Mapping[str, Any] | None = None,
) -> Field:
    """The field that `as_field` makes of `source`, for a call that writes `outputs`: each output
    is refused when it would replace one of the field's files, before they are read when the
    source is a path, and a Field's by the files it was read from."""
    if is_path(source):
        source = location(source, storage_options)
        refuse_replacing_inputs(outputs, field_files(source))
    field = as_field(source, columns, limits, crs)
    refuse_replacing_inputs(outputs, field.sources)
    return field


def file_identity(path: Location) -> tuple[int, int] | None:
    if isinstance(path, StoredPath):
        return None  # an object has one name
    try:
        status = os.stat(path)
    except OSError:
        return None
    return status.st_dev, status.st_ino


def write_field(
    path: PathLike | Location, field: Field | Mapping[str, TableLike] | PathLike, *, format: FieldFormat | None = None,
    storage_options: Mapping[str, Any] | None = None,
) -> Location:
    """Writes a field so that `read_field` reads it back.

    The columns the merge reads are written under their documented names, a points table's other
    columns as they are; keys keep their kind in Parquet and CSV tables. Every file is written
    under a temporary name first, and no file of the field is replaced.

    Parameters
    ----------
    path : path-like or str
        Where to write: an ``.npz`` file, or a folder; or a URL of an object store, an object or a
        prefix.
    field : Field, mapping or path-like
        The field, or a path to read it from.
    format : {"npz", "parquet", "csv"}, optional
        ``npz`` (the default for a path with that suffix, which it gets when it has none), or a
        folder of Parquet (the default otherwise) or CSV tables.
    storage_options : mapping, optional
        Options of the object store's file system where a path is a URL (the field's too) (s3fs's ``key``,
        ``secret``, ``endpoint_url``, ...); by default its credentials come from the environment.

    Returns
    -------
    Path or StoredPath
        What it wrote: a `pathlib.Path`, or for a URL the object or prefix written.

    Raises
    ------
    FieldError
        The output would replace one of the field's files, or keys that float64 does not hold
        exactly go to an ``.npz`` file.
    OutputError
        The output cannot be written.

    Examples
    --------
    Two crop rows of one line along x, (1, 1) from 0 to 10 and (2, 1) from 9 to 20, a point every
    0.5; their field built from the points alone:

    >>> import numpy as np
    >>> import crop_row_merge as crm
    >>> x = np.r_[np.linspace(0, 10, 21), np.linspace(9, 20, 23)]
    >>> points = np.column_stack([np.repeat([1.0, 2.0], [21, 23]), np.ones(44), x, np.zeros(44)])
    >>> field = crm.build_field(points)
    >>> crm.write_field("north", field, format="csv")
    PosixPath('north')
    >>> import os
    >>> sorted(os.listdir("north"))
    ['connected_crop_rows.csv', 'points_in_rows.csv', 'row_information.csv']
    >>> crm.write_field("north", field, format="npz")
    PosixPath('north.npz')
    """
    path, format, files = field_outputs(location(path, storage_options), format)
    field = field_for_outputs(field, files, storage_options=storage_options)
    if format == "npz":
        arrays = npz_arrays_of(field, path)
        if field.crs is not None:
            arrays[CRS_MEMBER] = np.frombuffer(projjson(field.crs).encode("utf-8"), dtype=np.uint8)
        make_folder(path.parent)
        write_arrays(path, arrays)
    elif format in TABLE_FORMATS:
        make_folder(path)
        kept = kept_names(field)
        for table in TABLES:
            keys = [name if name not in kept or table != POINTS_TABLE else kept[name]
                    for name in DOCUMENTED_COLUMNS[table] if "key" in name]
            arrow = documented_table(field, table)
            geo = geo_output(field) if table == POINTS_TABLE and field.points.geometry is not None else None
            if geo is not None:  # GeoParquet, or WKT in CSV: the folder's points open in GIS tools
                every = np.arange(arrow.num_rows)
                arrow = geometry_table(arrow, geo, f".{format}", every, geo.metadata(every) if format == "parquet" else None)
            write_table(path / f"{table}.{format}", arrow, keys=keys)
        geometry = field.points.geometry
        if geometry is not None and geometry.name != GEOMETRY:  # a CSV file's WKT is found by name
            kept = {**kept, GEOMETRY: geometry.name}
        write_record(path / COLUMNS_FILE, json.dumps(dict(kept), indent=1) if kept else None)
        write_record(path / CRS_FILE, None if field.crs is None else projjson(field.crs))
    else:
        raise ValueError(f"format must be 'npz', 'parquet' or 'csv', not {format!r}")
    return path


def field_outputs(
    path: PathLike | Location, format: FieldFormat | None
) -> tuple[Location, FieldFormat, list[Location]]:
    """Where write_field writes a field: the path it returns, its format, and every file."""
    path = location(path)
    format = format or ("npz" if path.suffix == ".npz" else "parquet")
    if format == "npz" and path.suffix != ".npz":
        path = path.with_name(path.name + ".npz")
    if format in TABLE_FORMATS:
        return path, format, [*(path / f"{table}.{format}" for table in TABLES), *(path / name for name in RECORD_FILES)]
    return path, format, [path]


def npz_arrays_of(field: Field, path: Location) -> dict[str, np.ndarray]:
    """The three float64 arrays an .npz field holds, its keys as they came: refused for keys that
    float64 cannot hold exactly (texts, integers beyond 2**53)."""
    codes = field.key_codes
    if codes is None:
        return dict(field)
    if not codes.exact_as_float64():
        raise FieldError(
            f"{path}: an .npz field holds float64 arrays, which cannot hold this field's keys exactly (texts, or "
            "integers beyond 2**53); write it as a folder of Parquet or CSV tables"
        )
    return {table: field.tables[table].matrix() for table in TABLES}


def documented_table(field: Field, table: str) -> pyarrow.Table:
    """A table of the field as Arrow, its read columns under their documented names: the points
    with every column of their own, the others as the module takes them, their keys as they
    came."""
    own = field.tables[table]
    if table != "points_in_rows":
        keys = own.key_places()
        matrix = own.matrix([None if place in keys else position for place, position in enumerate(own.module_columns())])
        arrow = own.arrow()
        columns = [arrow.column(keys[place]) if place in keys else matrix[:, place] for place in range(matrix.shape[1])]
        return matrix_table(columns, own.documented_names(), matrix.shape[0])
    arrow = own.arrow()
    names = list(arrow.column_names)
    kept = kept_names(field)
    for documented, position in zip(DOCUMENTED_COLUMNS[table], own.layout.read):
        if position is not None and position < own.width and documented not in kept:
            names[position] = documented
    table_names(table, len(names), names)  # refuses a name now held twice
    return arrow.rename_columns(names)


def kept_names(field: Field) -> dict[str, str]:
    """The points' own names that a field's folder keeps for documented columns: those its
    mapping found them by."""
    points = field.points
    return {
        documented: points.column_name(position)
        for documented, position in zip(DOCUMENTED_COLUMNS["points_in_rows"], points.layout.read)
        if position is not None and field.columns.get(documented) == points.column_name(position)
    }
