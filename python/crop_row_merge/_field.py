"""A field: its three tables as the user gave them, the float64 arrays the module takes made from
them on demand (with codes for keys it could not compare as they are), its CRS and the frame in
metres its merge decides in, and the files it was read from."""

from __future__ import annotations

import contextlib
import functools
import os
from collections.abc import Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Union, cast

import numpy as np

from ._columns import READ_POINT_COLUMNS, TABLES, check_mapping, refuse_unmatched
from ._crs import NO_CHANGE, MetricFrame, field_crs, metric_frame
from ._errors import FieldError, MergeError
from ._keys import OWN_KEYS, KeyCodes, key_codes, pair_text
from ._tables import Table

if TYPE_CHECKING:
    import pandas
    import pyarrow

    from .io.storage import Location

    TableLike = Union[np.ndarray, pandas.DataFrame, pyarrow.Table]

PathLike = Union[str, os.PathLike[str]]


@dataclass(frozen=True)
class Carrier:
    """The points as a merge of them takes them, one float64 matrix: the columns that the merge
    reads (keys, x and y; NaN for those a narrow table lacks, which has only `read_width` of
    them), then each point's row number, which the merge carries into its result. This class
    alone knows where each lies."""

    matrix: np.ndarray
    read_width: int

    def read_points(self) -> np.ndarray:
        """The columns that the merge reads."""
        return self.matrix[:, :READ_POINT_COLUMNS]

    def to_metres(self, frame: MetricFrame) -> None:
        """Moves the points' x and y into the frame the merge decides in; the outputs, taken from
        the user's table by row number, keep their own."""
        if self.read_width == READ_POINT_COLUMNS:
            frame.to_metres(self.matrix[:, 2], self.matrix[:, 3])

    def source_rows(self, merged: np.ndarray) -> np.ndarray:
        """Per row of a merge's result, the row of points_in_rows that it copies."""
        return merged[:, -1].astype(np.int64)


class Field(Mapping[str, np.ndarray]):
    """One field: the merge's three input tables.

    It maps the parameter names to float64 arrays in the columns the module reads, so
    `merge_points_removing_overlap(**field, ...)` takes it as it is. Tables may be NumPy arrays,
    pandas DataFrames or pyarrow Tables. A table whose header holds the documented column names
    is read by those names (`columns` maps documented names to the user's own), any other by
    position. The points' other columns stay as they came, to be taken by row into the merged
    points. Keys that the module compares exactly as they are (whole numbers from 0 below 2**53)
    reach it as they are; keys of any other kind reach it as codes (`key_codes`), one per
    distinct key, the same in all three tables. `headers` gives names to the columns of a table
    that has no header of its own (an array); `sources` are the files it was read from, which no
    output of its merge may replace.

    Its CRS (`crs`, a pyproj CRS, or None) is the points' own (a GIS file's, a GeoDataFrame's), or
    that recorded beside its tables (`file_crs`), or else the one `crs` gives (anything pyproj
    reads); a given one that contradicts their own is refused. With a CRS, the merge decides in
    metres (see `frame`); the arrays stay in the field's own coordinates.
    """

    def __init__(
        self,
        connected_crop_rows: TableLike | Table,
        points_in_rows: TableLike | Table,
        row_information: TableLike | Table,
        *,
        headers: Mapping[str, Sequence[object]] | None = None,
        columns: Mapping[str, str] | None = None,
        sources: Iterable[Location] = (),
        crs: object = None,
        file_crs: object = None,
        frame: MetricFrame | None = None,
    ) -> None:
        columns = dict(columns or {})
        check_mapping(columns)
        given = headers or {}
        self.tables: dict[str, Table] = {
            table: value if isinstance(value, Table) else Table(table, value, columns, header=given.get(table))
            for table, value in zip(TABLES, (connected_crop_rows, points_in_rows, row_information))
        }
        refuse_unmatched(columns, {table: self.tables[table].names for table in TABLES})
        self.columns = columns
        self.sources = tuple(sources)
        self._arrays: dict[str, np.ndarray] = {}
        points = self.tables["points_in_rows"]
        own = points.geometry.crs if points.geometry is not None else None
        if own is not None and file_crs is not None:
            field_crs(file_crs, own, points.source)  # refused where the two differ
        self.crs = field_crs(crs, own if own is not None else file_crs, points.source)
        self._frame = frame

    def __getitem__(self, table: str) -> np.ndarray:
        if table not in self._arrays:
            self._arrays[table] = self.matrix(table)
        return self._arrays[table]

    @functools.cached_property
    def key_codes(self) -> KeyCodes | None:
        """The codes that the field's keys reach the module as; None when they reach it as they
        are."""
        return key_codes({
            (table, place): self.tables[table].key_column(position)
            for table in TABLES
            for place, position in self.tables[table].key_places().items()
        })

    @property
    def frame(self) -> MetricFrame:
        """The frame in metres the merge decides in (see _crs): found once, when first needed."""
        if self._frame is None:
            read = self.points.layout.read
            if len(read) < READ_POINT_COLUMNS or None in read[2:4]:
                self._frame = NO_CHANGE
            else:
                self._frame = metric_frame(self.crs, *(self.points.values(position) for position in read[2:4]))
        return self._frame

    def metric(self, table: str) -> np.ndarray:
        """One of the field's arrays as the merge decides on it: its x and y (the points', the ends
        and third points of row_information) in the frame in metres."""
        array = self[table]
        first, pairs = {"points_in_rows": (2, 1), "row_information": (5, 3)}.get(table, (0, 0))
        return self.frame.pairs_to_metres(array, [x for x in range(first, first + 2 * pairs, 2) if x + 1 < array.shape[1]])

    def matrix(self, table: str, positions: Sequence[int | None] | None = None, extra: int = 0) -> np.ndarray:
        """Table.matrix of one of the tables, its keys as the module is to take them."""
        return coded_matrix(self.tables[table], self.key_codes, positions, extra)

    def key_text(self, first: float, second: float) -> str:
        """A crop row as messages name it, from its keys as the module takes them."""
        codes = self.key_codes
        return codes.text(first, second) if codes is not None else pair_text(first, second)

    def given_keys(self, index: int, keys: np.ndarray) -> Any:
        """Keys of key `index` (0: the first, 1: the second), as the module takes them, as the field
        gave them: the keys their codes stand for (see KeyCodes.decoded) where there are codes,
        else the numbers, as integers where connected_crop_rows holds its own such keys as
        integers."""
        codes = self.key_codes
        if codes is not None:
            return codes.decoded(index, keys)
        table = self.tables["connected_crop_rows"]
        position = table.key_places().get(OWN_KEYS.start + index)
        numbers = table.key_column(position).numbers if position is not None else None
        whole = numbers is not None and numbers.dtype.kind in "iu" and not np.isnan(keys).any()
        return keys.astype(np.int64) if whole else keys

    @contextlib.contextmanager
    def keys_named(self) -> Iterator[None]:
        """A MergeError raised within names the crop rows by the field's own keys, not their codes."""
        try:
            yield
        except MergeError as error:
            codes = self.key_codes
            if codes is None:
                raise
            raise MergeError(error.module_message, [codes.named(note) for note in error.__notes__]) from error

    def __iter__(self) -> Iterator[str]:
        return iter(TABLES)

    def __len__(self) -> int:
        return len(TABLES)

    @property
    def connected_crop_rows(self) -> np.ndarray:
        return self["connected_crop_rows"]

    @property
    def points_in_rows(self) -> np.ndarray:
        return self["points_in_rows"]

    @property
    def row_information(self) -> np.ndarray:
        return self["row_information"]

    @property
    def column_names(self) -> dict[str, tuple[str, ...]]:
        """The names of the columns of each array."""
        return {table: self.tables[table].module_names() for table in TABLES}

    @property
    def points(self) -> Table:
        return self.tables["points_in_rows"]

    def point_rows(self) -> int:
        return self.points.rows

    def carrier(self) -> Carrier:
        """The points as one merge of them takes them (see Carrier). Made anew each time, so that
        it lives no longer than the merge that needs it."""
        read = list(self.points.layout.read)
        read_width = len(read)
        read += [None] * (READ_POINT_COLUMNS - read_width)
        matrix = self.matrix("points_in_rows", read, extra=1)
        matrix[:, -1] = np.arange(self.points.rows)  # float64 holds row numbers exactly
        return Carrier(matrix, read_width)

    def __repr__(self) -> str:
        shapes = ", ".join(
            f"{table} {self.tables[table].rows} x {len(self.tables[table].module_columns())}" for table in TABLES
        )
        return f"Field({shapes})"


def coded_matrix(
    table: Table, codes: KeyCodes | None, positions: Sequence[int | None] | None = None, extra: int = 0
) -> np.ndarray:
    """Table.matrix, with the codes of the table's keys in their columns where there are codes."""
    if codes is None:
        return table.matrix(positions, extra)
    positions = table.module_columns() if positions is None else positions
    coded = {place: codes.columns[table.name, place] for place in table.key_places() if place < len(positions)}
    matrix = table.matrix([None if place in coded else position for place, position in enumerate(positions)], extra)
    for place, column in coded.items():
        matrix[:, place] = column
    return matrix


def field_from(tables: Mapping[str, object], columns: Mapping[str, str] | None = None, crs: object = None) -> Field:
    missing = [table for table in TABLES if table not in tables]
    if missing:
        raise FieldError(f"the tables lack {', '.join(missing)}")
    connected, points, information = (cast("TableLike", tables[table]) for table in TABLES)
    return Field(connected, points, information, columns=columns, crs=crs)
