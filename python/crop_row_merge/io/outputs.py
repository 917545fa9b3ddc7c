"""Tables in files: written as .npz, .parquet, .csv or .gpkg, each whole or not at all (on the disk
through a temporary file flushed to the disk before it takes its name, in a store as one object);
and an existing output of merged points read back far enough to tell that it is whole."""

from __future__ import annotations

import collections
import concurrent.futures
import pathlib
import zipfile
from collections.abc import Callable, Iterable, Sequence
from typing import IO, TYPE_CHECKING, Any, BinaryIO, Literal

import numpy as np

from .._errors import FieldError, MissingExtraError
from .._extras import require
from .geo import GeoOutput, gpkg_rows, write_gpkg
from .npz import member_rows
from .storage import Location, local_output, opened, output_file

if TYPE_CHECKING:
    import pyarrow

# The array name of merged points in an .npz file, as the sample job writes it.
MERGED_ARRAY = "merged_points"
# The formats of merged points, and of a field's tables in a folder.
OutputFormat = Literal["parquet", "npz", "csv", "gpkg"]
FieldFormat = Literal["parquet", "npz", "csv"]
FORMATS: tuple[OutputFormat, ...] = ("parquet", "npz", "csv", "gpkg")
TABLE_FORMATS: tuple[FieldFormat, ...] = ("parquet", "csv")
OUTPUT_SUFFIXES = tuple(f".{format}" for format in FORMATS)
# Rows of merged points taken and written at a time, a Parquet row group each.
SLICE_ROWS = 1 << 20
# Rows of a CSV file formatted on one thread at a time: some megabytes of text.
CSV_SLICE_ROWS = 1 << 16


def check_output_path(path: Location) -> None:
    if path.suffix not in OUTPUT_SUFFIXES:
        raise FieldError(f"{path}: the output's name must end in {', '.join(OUTPUT_SUFFIXES[:-1])} or {OUTPUT_SUFFIXES[-1]}")


def write_arrays(path: Location, arrays: dict[str, np.ndarray], tag: str = "") -> int:
    """Writes an .npz file of named arrays; returns its size."""
    with output_file(path, tag) as file:
        np.savez(file, **arrays)
        return file.tell()


def write_table(path: Location, table: pyarrow.Table, tag: str = "", keys: Sequence[str] = ()) -> int:
    """One table as .parquet or .csv, each column with its own name and type (and the schema's
    metadata, GeoParquet's among it); CSV numbers are written in their shortest exact form. `keys`
    names the columns whose values repeat, crop rows' keys. Returns the file's size."""
    slices = (table.slice(start, SLICE_ROWS) for start in range(0, max(table.num_rows, 1), SLICE_ROWS))
    return write_slices(path, table.schema, slices, tag, keys)


def write_taken(
    path: Location, take: Callable[[np.ndarray], pyarrow.Table], rows: np.ndarray, tag: str = "",
    keys: Sequence[str] = (), geo: GeoOutput | None = None,
) -> int:
    """The rows at `rows`, in that order, of a table that `take` gives as Arrow for any rows,
    written as write_table writes a table (or as a GeoPackage layer, with `geo`): taken a slice at
    a time, so that neither the whole table of them nor, as Arrow, the table they come from is
    ever held."""
    slices = (take(rows[start : start + SLICE_ROWS]) for start in range(0, max(len(rows), 1), SLICE_ROWS))
    return write_slices(path, take(rows[:0]).schema, slices, tag, keys, geo)


def write_slices(
    path: Location, schema: pyarrow.Schema, slices: Iterable[pyarrow.Table], tag: str, keys: Sequence[str],
    geo: GeoOutput | None = None,
) -> int:
    """One table, given as consecutive slices, as .parquet (a row group a slice), .csv or .gpkg."""
    purpose = f"writing {path.name}"
    if path.suffix == ".gpkg":
        # GDAL writes a GeoPackage by name only, through SQLite, which seeks back into the file.
        with local_output(path, tag) as local:
            write_gpkg(local, schema, slices, geo)
            return local.stat().st_size
    with output_file(path, tag) as file:
        if path.suffix == ".parquet":
            parquet = require("pyarrow.parquet", "io", purpose)
            with parquet.ParquetWriter(file, schema, **parquet_settings(schema, keys)) as writer:
                for part in slices:
                    writer.write_table(part, row_group_size=SLICE_ROWS)
        else:
            for number, part in enumerate(slices):
                write_csv(part, file, header=number == 0)
        return file.tell()


def write_csv(table: pyarrow.Table, file: BinaryIO | IO[bytes], header: bool = True) -> None:
    """pyarrow's CSV writer, which formats each number in its shortest exact form, works on one
    thread: slices of the table are formatted side by side on pyarrow's threads, each into a
    buffer, and written in order; only a few slices are held at once."""
    pa = require("pyarrow", "io", "writing CSV")
    csv = require("pyarrow.csv", "io", "writing CSV")
    threads = pa.cpu_count()

    def formatted(start: int) -> pyarrow.Buffer:
        sink = pa.BufferOutputStream()
        part = table.slice(start, CSV_SLICE_ROWS)
        csv.write_csv(part, sink, csv.WriteOptions(include_header=header and start == 0))
        return sink.getvalue()

    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        pending: collections.deque[concurrent.futures.Future[pyarrow.Buffer]] = collections.deque()
        for start in range(0, max(table.num_rows, 1), CSV_SLICE_ROWS):
            pending.append(pool.submit(formatted, start))
            if len(pending) > threads:
                file.write(pending.popleft().result())
        while pending:
            file.write(pending.popleft().result())


def parquet_settings(schema: pyarrow.Schema, keys: Sequence[str]) -> dict[str, object]:
    """How each column is encoded. pyarrow's default tries a dictionary on every column and, for
    coordinates and measurements, whose values hardly repeat, gives it up page by page: that took
    most of a merge's time. A dictionary pays only for the keys. Floating columns are split by
    byte (BYTE_STREAM_SPLIT: the exponents of one page lie together, and compress) and compressed
    with snappy. Measured on merged points of 100,000 and 1,000,000 rows against plain encoding
    with snappy, with no compression, and byte-split with zstd or lz4: as fast to write as no
    compression (a fifth of the defaults' time at 100,000 rows), two fifths smaller than the
    defaults, zstd a tenth smaller still but half as slow again to write, lz4 a little faster
    to read; snappy is the codec that every Parquet reader has."""
    pa = require("pyarrow", "io", "writing Parquet")
    split = [
        field.name for field in schema
        if field.name not in keys and (pa.types.is_float32(field.type) or pa.types.is_float64(field.type))
    ]
    return {
        "use_dictionary": [name for name in keys if name in schema.names],
        "compression": "snappy",
        "column_encoding": dict.fromkeys(split, "BYTE_STREAM_SPLIT"),
    }


def matrix_table(columns: Sequence[Any], names: Sequence[str], rows: int) -> pyarrow.Table:
    """Columns of `rows` rows (NumPy or Arrow) as one Arrow table."""
    pa = require("pyarrow", "io", "writing tables")
    if not columns and rows > 0:
        raise FieldError(f"a table of {rows} rows and no column cannot be written")
    return pa.table(
        [column if isinstance(column, pa.ChunkedArray) else np.ascontiguousarray(column) for column in columns],
        names=list(names),
    )


def whole_output_rows(path: Location) -> int:
    """The rows of the merged points at `path`, read from the parts that a torn or zeroed file
    lacks: a Parquet file's footer, an .npz file's zip directory and array header, and for CSV
    the whole file. Raises FieldError saying what is wrong when the file is not whole."""
    try:
        if isinstance(path, pathlib.Path):
            return ROW_COUNTS[path.suffix](path)
        with opened(path) as file:
            return ROW_COUNTS[path.suffix](file)
    except (MissingExtraError, FieldError):
        raise
    except Exception as error:  # each library, and the zip reader, has its own errors for a damaged file
        raise FieldError(f"{path.name} is not a whole {path.suffix[1:]} file: {error}") from error


# Each reads a path, or a file open to read.
def parquet_rows(source: Any) -> int:
    return require("pyarrow.parquet", "io", "reading Parquet outputs").read_metadata(source).num_rows


def csv_rows(source: Any) -> int:
    return require("pyarrow.csv", "io", "reading CSV outputs").read_csv(source).num_rows


def npz_rows(source: Any) -> int:
    with zipfile.ZipFile(source) as archive:
        return member_rows(archive, MERGED_ARRAY)


ROW_COUNTS = {".parquet": parquet_rows, ".csv": csv_rows, ".npz": npz_rows, ".gpkg": gpkg_rows}
