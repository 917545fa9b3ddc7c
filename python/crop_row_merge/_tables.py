"""One table as its user gave it (a NumPy array, a pandas DataFrame or a pyarrow Table), kept as it
is: the columns the merge reads are converted to float64 for the module (its keys, which may be
text too, handed over as they are for coding), and the others are only ever taken whole by row,
with their own names and types. A points table with a point geometry column has its x and y read
from it, as two columns past its own (they are the table's as it came)."""

from __future__ import annotations

import sys
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from ._columns import DOCUMENTED_COLUMNS, Layout, geometry_layout, layout, table_names
from ._errors import FieldError
from ._extras import require
from ._geometry import PointGeometry, frame_as_arrow, point_geometry
from ._keys import KEY_COLUMNS, KeyColumn

if TYPE_CHECKING:
    import pandas
    import pyarrow


def number_chunks(column: pyarrow.ChunkedArray) -> list[np.ndarray]:
    """A pyarrow column of numbers as NumPy arrays, a chunk each, read in place where it has no
    nulls (a float one's nulls become NaN)."""
    arrays = [chunk.to_numpy(zero_copy_only=False) for chunk in column.chunks]
    return arrays or [np.zeros(0, column.type.to_pandas_dtype())]


def is_frame(value: object) -> bool:
    pandas = sys.modules.get("pandas")
    return pandas is not None and isinstance(value, pandas.DataFrame)


def is_arrow(value: object) -> bool:
    pyarrow = sys.modules.get("pyarrow")
    return pyarrow is not None and isinstance(value, pyarrow.Table)


def check_array_type(dtype: np.dtype, source: str) -> None:
    """Refuses an array whose values are no numbers the merge takes as float64; `source` names it."""
    if dtype.kind not in "biuf":
        raise FieldError(f"{source}: an array of {dtype} is not numeric")
    if dtype.itemsize > 8:
        # A long double would be rounded to float64 without a word, and Arrow cannot hold it.
        raise FieldError(
            f"{source}: an array of {dtype} is not read: expected float64, or integers, booleans or "
            "floats of at most 64 bits"
        )


class Table:
    """Table `name` (one of the three) of a field, from `value`; `source` names it in messages
    (a file, or the table's name), and `header` names its columns in place of their own, or of
    an array's lack of any."""

    def __init__(
        self,
        name: str,
        value: object,
        columns: Mapping[str, str],
        *,
        source: str | None = None,
        header: Sequence[object] | None = None,
    ) -> None:
        self.name = name
        self.source = source or name
        self.header_given = header is not None
        if is_frame(value) or is_arrow(value):
            self.value: Any = value
            own = list(value.columns) if is_frame(value) else value.column_names
            self.names = table_names(name, len(own), header if header is not None else own)
        else:
            if not isinstance(value, np.ndarray):
                raise FieldError(
                    f"{self.source}: expected a NumPy array, a pandas DataFrame or a pyarrow Table, "
                    f"not {type(value).__name__}"
                )
            if value.ndim != 2:
                raise FieldError(f"{self.source}: expected a two-dimensional table, not an array of {value.ndim} dimensions")
            check_array_type(value.dtype, self.source)
            # Arrow takes only this machine's byte order; the values stay as they are.
            self.value = value if value.dtype.isnative else value.astype(value.dtype.newbyteorder("="))
            self.names = table_names(name, value.shape[1], header)
        by_name = not isinstance(self.value, np.ndarray) or self.header_given
        self.geometry: PointGeometry | None = None
        if name == "points_in_rows" and not isinstance(self.value, np.ndarray):
            self.geometry = point_geometry(self.value, self.names, columns, self.source)
        if self.geometry is not None:
            self.layout: Layout = geometry_layout(name, self.names, columns, self.geometry.position)
        else:
            self.layout = layout(name, self.names, columns, by_name)
        keys = set(self.key_places().values())
        for position in self.module_columns():
            if position is None or position not in self.layout.read or self.is_numeric(position):
                continue
            if position not in keys:
                raise FieldError(
                    f"{self.source}: column {self.label(position)} is not numeric ({self.type_of(position)})"
                )
            if not self.may_hold_keys(position):
                raise FieldError(
                    f"{self.source}: column {self.label(position)} holds keys that are neither numbers nor text "
                    f"({self.type_of(position)})"
                )

    @property
    def rows(self) -> int:
        return len(self.value) if not isinstance(self.value, np.ndarray) else self.value.shape[0]

    @property
    def width(self) -> int:
        return len(self.names)

    def from_geometry(self, position: int) -> np.ndarray | None:
        """x or y of the points, for the two positions past the table's own columns that stand for
        them in a table of point geometry; None for a column of the table's own."""
        if self.geometry is None or position < self.width:
            return None
        return self.geometry.x if position == self.width else self.geometry.y

    def column_name(self, position: int) -> str:
        """A column's name; x and y for those of a point geometry."""
        return self.names[position] if position < self.width else ("x", "y")[position - self.width]

    def key_places(self) -> dict[int, int]:
        """Of the columns the module takes, those that hold crop-row keys, with their positions
        in the table."""
        read = self.layout.read
        return {
            place: position
            for places in KEY_COLUMNS[self.name]
            for place in places
            if place < len(read) and (position := read[place]) is not None
        }

    def key_column(self, position: int) -> KeyColumn:
        """Column `position` as keys are coded: numbers in their own dtype, text as pyarrow."""
        if isinstance(self.value, np.ndarray):
            return KeyColumn([self.value[:, position]])
        if is_frame(self.value):
            series = self.value.iloc[:, position]
            if self.is_numeric(position):
                dtype = getattr(series.dtype, "numpy_dtype", series.dtype)  # a nullable one's values
                if dtype.kind == "f":
                    return KeyColumn([series.to_numpy(dtype=np.float64, na_value=np.nan)])
                return KeyColumn([series.to_numpy(dtype=dtype, na_value=0)], missing=series.isna().to_numpy())
            pa = require("pyarrow", "io", "keys that are text")
            try:
                column = pa.chunked_array([pa.array(series, from_pandas=True)])
            except (pa.ArrowException, TypeError, ValueError) as error:
                raise FieldError(f"{self.source}: column {self.label(position)} holds keys that are neither "
                                 f"numbers nor text ({error})") from error
        else:
            column = self.value.column(position)
        return self.arrow_key_column(column, position)

    def arrow_key_column(self, column: pyarrow.ChunkedArray, position: int) -> KeyColumn:
        import pyarrow as pa
        import pyarrow.compute as pc

        if pa.types.is_dictionary(column.type):
            column = pc.cast(column, column.type.value_type)
        kind = column.type
        if pa.types.is_integer(kind) or pa.types.is_boolean(kind):
            missing = column.is_null().to_numpy(zero_copy_only=False) if column.null_count else None
            return KeyColumn(number_chunks(column.fill_null(0)), missing=missing)
        if pa.types.is_floating(kind) or pa.types.is_decimal(kind) or pa.types.is_null(kind):
            return KeyColumn(number_chunks(pc.cast(column, pa.float64(), safe=False)))
        if pa.types.is_string(kind) or pa.types.is_large_string(kind) or pa.types.is_string_view(kind):
            return KeyColumn(text=column)
        raise FieldError(
            f"{self.source}: column {self.label(position)} holds keys that are neither numbers nor text ({kind})"
        )

    def may_hold_keys(self, position: int) -> bool:
        """Whether a column that is_numeric does not take may hold keys all the same: text, or a
        dictionary (a category) of numbers or text (a pandas column of objects is told only when
        its values are read)."""
        if isinstance(self.value, np.ndarray):
            return False
        if is_frame(self.value):
            from pandas.api.types import is_object_dtype, is_string_dtype

            dtype = self.value.dtypes.iloc[position]
            return bool(is_object_dtype(dtype) or is_string_dtype(dtype) or str(dtype) == "category")
        import pyarrow as pa

        kind = self.value.schema.field(position).type
        if pa.types.is_dictionary(kind):
            kind = kind.value_type
        return bool(pa.types.is_string(kind) or pa.types.is_large_string(kind) or pa.types.is_string_view(kind)
                    or pa.types.is_integer(kind) or pa.types.is_floating(kind))

    def other_columns(self) -> list[int]:
        """Positions of the columns that the merge does not read."""
        read = set(self.layout.read)
        return [i for i in range(self.width) if i not in read]

    def module_columns(self) -> list[int | None]:
        """The positions of the columns of the matrix the module takes, in its order: those the
        merge reads (None where the table lacks one), then for points the other numeric ones."""
        read: list[int | None] = list(self.layout.read)
        if self.name != "points_in_rows":
            return read
        return [*read, *(i for i in self.other_columns() if self.is_numeric(i))]

    def module_names(self) -> tuple[str, ...]:
        """Names of the columns of matrix(); the documented name of a column the table lacks."""
        documented = DOCUMENTED_COLUMNS[self.name]
        return tuple(
            self.column_name(i) if i is not None else documented[place] for place, i in enumerate(self.module_columns())
        )

    def documented_names(self) -> tuple[str, ...]:
        """Names of the columns of matrix(), the read ones under their documented names."""
        documented = DOCUMENTED_COLUMNS[self.name][: len(self.layout.read)]
        names = self.module_names()
        return tuple(documented[i] if i < len(documented) else name for i, name in enumerate(names))

    def matrix(self, positions: Sequence[int | None] | None = None, extra: int = 0) -> np.ndarray:
        """The columns at `positions` (the module's, by default) as one float64 matrix, column by
        column, with `extra` columns after them left for the caller to fill; None gives a column of
        NaN. A float64 array asked for whole passes unchanged (the module takes any layout)."""
        positions = self.module_columns() if positions is None else positions
        whole = None not in positions and list(positions) == list(range(self.width))
        if isinstance(self.value, np.ndarray) and whole and not extra:
            return self.value if self.value.dtype == np.float64 else self.value.astype(np.float64)
        matrix = np.empty((self.rows, len(positions) + extra), dtype=np.float64, order="F")
        for place, position in enumerate(positions):
            if position is None:
                matrix[:, place] = np.nan
            else:
                self.fill(matrix[:, place], position)
        return matrix

    def fill(self, target: np.ndarray, position: int) -> None:
        """Writes column `position` into `target` as float64, an Arrow column chunk by chunk, each
        read in place when it is float64 without nulls."""
        if (geometric := self.from_geometry(position)) is not None:
            target[:] = geometric
        elif is_arrow(self.value):
            column = self.arrow_float64(position)
            start = 0
            for chunk in column.chunks:
                target[start : start + len(chunk)] = chunk.to_numpy(zero_copy_only=False)
                start += len(chunk)
        else:
            target[:] = self.values(position)

    def values(self, position: int) -> np.ndarray:
        """Column `position` as float64: nulls as NaN, integers beyond 2**53 rounded to the nearest
        as NumPy rounds them. A float64 column without nulls in one Arrow chunk is read in place."""
        if (geometric := self.from_geometry(position)) is not None:
            return geometric
        if not self.is_numeric(position):
            raise FieldError(f"{self.source}: column {self.label(position)} is not numeric ({self.type_of(position)})")
        if isinstance(self.value, np.ndarray):
            return self.value[:, position].astype(np.float64, copy=False)
        if is_frame(self.value):
            return self.value.iloc[:, position].to_numpy(dtype=np.float64, na_value=np.nan)
        values: np.ndarray = self.arrow_float64(position).to_numpy()
        return values

    def arrow_float64(self, position: int) -> pyarrow.ChunkedArray:
        import pyarrow as pa
        import pyarrow.compute as pc

        column = self.value.column(position)
        if column.type != pa.float64():
            column = pc.cast(column, pa.float64(), safe=False)
        return column

    def label(self, position: int) -> str:
        """A column as messages name it: its own name (a DataFrame's own label), quoted, or its
        position for an array."""
        if self.geometry is not None and position >= self.width:
            return f"{self.column_name(position)} of {self.geometry.name!r}"
        if isinstance(self.value, np.ndarray):
            return repr(self.names[position]) if self.header_given else str(position)
        own = self.value.columns[position] if is_frame(self.value) and not self.header_given else self.names[position]
        return repr(own)

    def is_numeric(self, position: int) -> bool:
        if isinstance(self.value, np.ndarray) or position >= self.width:
            return True
        if is_frame(self.value):
            from pandas.api.types import is_complex_dtype, is_numeric_dtype

            dtype = self.value.dtypes.iloc[position]
            return is_numeric_dtype(dtype) and not is_complex_dtype(dtype)
        import pyarrow as pa

        kind = self.value.schema.field(position).type
        return (
            pa.types.is_integer(kind)
            or pa.types.is_floating(kind)
            or pa.types.is_decimal(kind)
            or pa.types.is_boolean(kind)
            or pa.types.is_null(kind)
        )

    def type_of(self, position: int) -> str:
        if position >= self.width:
            return "float64"
        if isinstance(self.value, np.ndarray):
            return str(self.value.dtype)
        if is_frame(self.value):
            return str(self.value.dtypes.iloc[position])
        return str(self.value.schema.field(position).type)

    def float_width(self, position: int) -> int | None:
        """The bytes of a floating column's values, None for any other column."""
        if position >= self.width:
            return 8
        if isinstance(self.value, np.ndarray) or is_frame(self.value):
            dtype = self.value.dtype if isinstance(self.value, np.ndarray) else self.value.dtypes.iloc[position]
            return dtype.itemsize if getattr(dtype, "kind", "") == "f" else None
        import pyarrow as pa

        kind = self.value.schema.field(position).type
        return kind.bit_width // 8 if pa.types.is_floating(kind) else None

    def arrow(self, rows: np.ndarray | None = None) -> pyarrow.Table:
        """The table as Arrow, each column with its own name and type: all of it, or its rows at
        `rows`, which alone are converted."""
        import pyarrow as pa

        if is_arrow(self.value):
            return (self.value if rows is None else self.value.take(rows)).rename_columns(self.names)
        if is_frame(self.value):
            frame = self.value if rows is None else self.value.iloc[rows]
            return frame_as_arrow(frame).rename_columns(self.names)
        values = self.value if rows is None else self.value[rows]
        return pa.table([np.ascontiguousarray(values[:, i]) for i in range(self.width)], names=self.names)

    def frame(self) -> pandas.DataFrame:
        """The whole table as a DataFrame, with its own names and types."""
        import pandas

        if is_frame(self.value):
            frame = self.value.reset_index(drop=True)
            if self.header_given:
                frame.columns = self.names
            return frame
        if is_arrow(self.value):
            return self.value.rename_columns(self.names).to_pandas()
        return pandas.DataFrame(self.value, columns=self.names)
