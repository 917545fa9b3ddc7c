"""Crop-row keys: where they lie in the three tables, how the merge converts and compares them, the
codes that stand for keys it could not compare exactly, one number per distinct crop row, the rows
of one table that match another's keys, and the rank of each item within its group.

A crop row is named by a pair of keys. The merge compares them two ways, fixed per place: a
record's own crop row and a point's crop row after converting each key to an unsigned 64-bit
integer (`converted`), a neighbour slot against row_information exactly, as floats. Both agree
only on whole numbers from 0 to 2**53; keys of any other kind (text, negative or larger integers,
empty keys, fractions) reach the module as codes (`KeyCodes`), one per distinct key.
"""

from __future__ import annotations

import re
from collections.abc import Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

from ._errors import FieldError
from ._extras import require

# connected_crop_rows: column 0 unused, the record's own keys, then four neighbour slots of two
# keys each; a NaN first key ends the slots.
OWN_KEYS = slice(1, 3)
SLOTS = 4
FIRST_SLOT_COLUMN = 3
CONNECTED_COLUMNS = FIRST_SLOT_COLUMN + 2 * SLOTS
# points_in_rows: the keys, then x and y.
POINT_KEYS = slice(0, 2)
# row_information: its keys in columns 0 and 4, then three reference points (x, y).
INFORMATION_KEYS = [0, 4]
ENDPOINTS = slice(5, 9)
INFORMATION_COLUMNS = 11

# Per table, the columns (as the module takes them) of the first and of the second key.
KEY_COLUMNS = {
    "connected_crop_rows": (
        (OWN_KEYS.start, *(FIRST_SLOT_COLUMN + 2 * slot for slot in range(SLOTS))),
        (OWN_KEYS.start + 1, *(FIRST_SLOT_COLUMN + 2 * slot + 1 for slot in range(SLOTS))),
    ),
    "points_in_rows": ((POINT_KEYS.start,), (POINT_KEYS.start + 1,)),
    "row_information": ((INFORMATION_KEYS[0],), (INFORMATION_KEYS[1],)),
}
# Whole numbers from 0 below this the module compares exactly as they are, converted or not.
EXACT_KEY_LIMIT = 2.0**53
# Keys checked at a time for whether the module compares them exactly.
KEY_CHECK_BLOCK = 1 << 15

# A grid of the crop rows' keys may have this many cells per crop row, or this many in all.
GRID_CELLS_PER_ROW = 4
MIN_GRID_CELLS = 1 << 16
# Points whose crop rows are looked up at a time.
MATCHED_ROWS = 1 << 20


def slot_columns(slot: int) -> list[int]:
    """The columns of connected_crop_rows that hold neighbour slot `slot`'s two keys."""
    first = FIRST_SLOT_COLUMN + 2 * slot
    return [first, first + 1]


def slots_used(connected: np.ndarray) -> np.ndarray:
    """Per record, how many neighbour slots come before the first NaN first key (or the last
    column): the slots that the merge reads."""
    used = np.zeros(connected.shape[0], dtype=np.int64)
    open_list = np.ones(connected.shape[0], dtype=bool)
    for slot in range(SLOTS):
        column = slot_columns(slot)[0]
        if column >= connected.shape[1]:
            break
        open_list &= ~np.isnan(connected[:, column])
        used += open_list
    return used


def converted(values: np.ndarray) -> np.ndarray:
    """Keys as the merge converts a record's own crop row and a point's: uint64, NaN and negative
    values 0, values from 2**64 up 2**64 - 1, everything else truncated."""
    if values.size and values.min() >= 0 and values.max() < 2.0**64:  # False for a NaN
        return values.astype(np.uint64)  # truncates toward zero
    keys = np.zeros(values.shape, dtype=np.uint64)
    saturated = values >= 2.0**64
    inside = (values >= 0) & ~saturated  # NaN is neither
    keys[inside] = values[inside].astype(np.uint64)  # truncates toward zero
    keys[saturated] = np.iinfo(np.uint64).max
    return keys


def numbered(*key_pairs: np.ndarray) -> list[np.ndarray]:
    """One number per distinct key pair across all the given (n, 2) arrays, equal exactly where
    the pairs are equal, in the order of the pairs."""
    _, numbers = np.unique(np.vstack(key_pairs), axis=0, return_inverse=True)
    numbers = numbers.reshape(-1)
    bounds = np.cumsum([0, *(len(pairs) for pairs in key_pairs)])
    return [numbers[start:end] for start, end in zip(bounds[:-1], bounds[1:])]


def first_match(keys: np.ndarray, table_keys: np.ndarray) -> np.ndarray:
    """Per key pair of `keys` (n, 2), the first row of `table_keys` (m, 2) with the same pair, or
    -1, as the merge looks a crop row up. Converted keys (uint64) are usually numbered densely (a
    line, a place on it), so they fill a small box, and one look-up in a grid over that box, a
    pass over the keys, replaces a sort of them; other keys are compared exactly as floats. Float
    keys that are all whole numbers from 0 up compare exactly as their conversions do, so they
    take the grid too."""
    found = np.full(len(keys), -1, dtype=np.intp)
    if len(keys) == 0 or len(table_keys) == 0:
        return found
    if keys.dtype == np.float64 and table_keys.dtype == np.float64 and whole(keys) and whole(table_keys):
        keys, table_keys = keys.astype(np.uint64), table_keys.astype(np.uint64)
    if keys.dtype == np.uint64 and table_keys.dtype == np.uint64:
        grid = _grid_match(keys, table_keys)
        if grid is not None:
            return grid
    own, table = numbered(keys, table_keys)
    distinct, first = np.unique(table, return_index=True)
    row_of = np.full(int(max(own.max(), table.max())) + 1, -1, dtype=np.intp)
    row_of[distinct] = first
    matched: np.ndarray = row_of[own]
    return matched


def whole(values: np.ndarray) -> bool:
    """Whether every value is a whole number from 0 (or -0.0) to below 2**64, so that converting
    keeps two values apart exactly when they differ."""
    return bool(values.min() >= 0 and values.max() < 2.0**64 and (np.floor(values) == values).all())  # False for a NaN


def point_matches(points: np.ndarray, table_keys: np.ndarray) -> Iterator[tuple[int, np.ndarray]]:
    """For a slice of the points (rows of points_in_rows) at a time, its first row and, per point,
    the first row of `table_keys` (converted keys, m x 2) of the point's crop row, or -1, as
    `first_match` finds it: the converted keys and the look-up's arrays take a few times a
    slice, not the points."""
    for start in range(0, len(points), MATCHED_ROWS):
        yield start, first_match(converted(points[start : start + MATCHED_ROWS, POINT_KEYS]), table_keys)


def _grid_match(keys: np.ndarray, table_keys: np.ndarray) -> np.ndarray | None:
    low = table_keys.min(axis=0)
    span = table_keys.max(axis=0) - low + np.uint64(1)  # 0 when it wraps: a box too big for a grid
    if not 0 < int(span[0]) * int(span[1]) <= max(MIN_GRID_CELLS, GRID_CELLS_PER_ROW * len(table_keys)):
        return None
    # One more row and column of the grid, empty, for every key outside the box: a key below it
    # wraps around to far above it, and every key above it is clipped to the last.
    width = span[1] + np.uint64(1)
    grid = np.full(int(span[0] + 1) * int(width), -1, dtype=np.intp)
    cells = ((table_keys[:, 0] - low[0]) * width + (table_keys[:, 1] - low[1])).astype(np.intp)
    distinct, first = np.unique(cells, return_index=True)  # the first row of each pair
    grid[distinct] = first
    first = np.minimum(keys[:, 0] - low[0], span[0])
    second = np.minimum(keys[:, 1] - low[1], span[1])
    matched: np.ndarray = grid[(first * width + second).astype(np.intp)]
    return matched


def point_records(connected: np.ndarray, points: np.ndarray) -> np.ndarray:
    """Per point (rows of points_in_rows, or of a merge's result), the first record whose crop row
    it belongs to (its keys against the record's own, both converted, as the merge gathers a
    record's points), or -1; a slice of the points at a time, in 32 bits where the records fit."""
    record = np.full(len(points), -1, dtype=np.int32 if len(connected) < 2**31 else np.intp)
    if connected.shape[1] < OWN_KEYS.stop or points.shape[1] < POINT_KEYS.stop:
        return record
    for start, found in point_matches(points, converted(connected[:, OWN_KEYS])):
        record[start : start + len(found)] = found
    return record


def result_records(connected: np.ndarray, merged: np.ndarray) -> np.ndarray:
    """point_records of a merge's result, which lists the survivors of one record together: one
    look-up per run of rows with the same keys."""
    count = len(merged)
    if count == 0 or connected.shape[1] < OWN_KEYS.stop or merged.shape[1] < POINT_KEYS.stop:
        return point_records(connected, merged)
    first, second = merged[:, 0], merged[:, 1]
    starts = np.flatnonzero(np.r_[True, (first[1:] != first[:-1]) | (second[1:] != second[:-1])])
    return np.repeat(point_records(connected, merged[starts]), np.diff(np.r_[starts, count]))


def record_rows(connected: np.ndarray, information: np.ndarray) -> np.ndarray:
    """Per record, the first record of row_information that describes its crop row (the keys of
    both converted, as the merge finds a record's own), or -1."""
    if connected.shape[1] < OWN_KEYS.stop or information.shape[1] <= max(INFORMATION_KEYS):
        return np.full(len(connected), -1, dtype=np.intp)
    return first_match(converted(connected[:, OWN_KEYS]), converted(information[:, INFORMATION_KEYS]))


def ranks_within(groups: np.ndarray, order: np.ndarray) -> np.ndarray:
    """Per item, its place within its group, counting from 0 in `order`, a permutation of the
    items that sorts them by group (and within a group as they are to be ranked)."""
    count = len(groups)
    rank = np.empty(count, dtype=np.intp)
    if count:
        grouped = groups[order]
        start = np.flatnonzero(np.r_[True, grouped[1:] != grouped[:-1]])
        rank[order] = np.arange(count) - np.repeat(start, np.diff(np.r_[start, count]))
    return rank


def record_layers(connected: np.ndarray) -> list[np.ndarray]:
    """Record numbers split so that no two records of one layer share a crop row: layer k holds
    the k-th record (in record order) of every crop row."""
    count = connected.shape[0]
    if count == 0 or connected.shape[1] < OWN_KEYS.stop:
        return [np.arange(count)]  # every call fails on such records, as the direct call does
    [crop_row] = numbered(converted(connected[:, OWN_KEYS]))
    rank = ranks_within(crop_row, np.argsort(crop_row, kind="stable"))
    return [np.flatnonzero(rank == layer) for layer in range(rank.max() + 1)]


@dataclass(frozen=True)
class KeyColumn:
    """One key column of a table as it came: numbers in their own dtype, in one array or in the
    chunks that a pyarrow column holds them in (`missing` marks the empty keys of a dtype without
    NaN; NaN is an empty key), or text as a pyarrow array (nulls empty)."""

    chunks: Sequence[np.ndarray] | None = None
    text: Any = None
    missing: np.ndarray | None = None

    @property
    def numbers(self) -> np.ndarray | None:
        if self.chunks is None:
            return None
        return self.chunks[0] if len(self.chunks) == 1 else np.concatenate(self.chunks)

    def exact(self, empty_allowed: bool) -> bool:
        """Whether the module compares these keys exactly as they are: whole numbers from 0 below
        2**53, and NaN only where `empty_allowed` (a neighbour slot, where it ends the list)."""
        if self.chunks is None:
            return False
        chunks = self.chunks
        if self.missing is not None and self.missing.any():
            if not empty_allowed:
                return False
            chunks = [np.concatenate(chunks)[~self.missing]]
        for values in chunks:
            if values.size == 0:
                continue
            if values.dtype.kind in "biu":
                if not (values.min() >= 0 and values.max() < EXACT_KEY_LIMIT):
                    return False
                continue
            if not whole_numbers(values[~np.isnan(values)] if empty_allowed else values):
                return False
        return True


def whole_numbers(values: np.ndarray) -> bool:
    """Whether floats are all whole numbers from 0 below 2**53 (NaN is not). Read a block at a
    time into a buffer that stays in the cache: a column of a wider array is read only once, and
    no array of its length is made."""
    part = np.empty(min(len(values), KEY_CHECK_BLOCK))
    whole = np.empty_like(part)
    for start in range(0, len(values), KEY_CHECK_BLOCK):
        size = min(KEY_CHECK_BLOCK, len(values) - start)
        np.copyto(part[:size], values[start : start + size])
        # min and max are NaN where a value is, and NaN fails both comparisons.
        if not (part[:size].min() >= 0 and part[:size].max() < EXACT_KEY_LIMIT):
            return False
        np.trunc(part[:size], out=whole[:size])
        if not np.array_equal(whole[:size], part[:size]):
            return False
    return True


@dataclass(frozen=True)
class KeyCodes:
    """Codes for crop-row keys that the module could not compare exactly as they are.

    Each distinct key (a number, a text, or empty) gets one whole number, the same in every table,
    numbered in the order of the keys, numbers before texts, the empty key last. A float key that is
    not a whole number is truncated toward zero first, as the module converts a record's and a
    point's keys: 2.7 names crop row 2. A `Field` holds one as its ``key_codes`` where its keys need
    them.

    Parameters
    ----------
    values : tuple of two lists
        The key that each code of the first and of the second key stands for.
    columns : dict
        The codes of each column, by (table, column as the module takes it), as float64; an empty
        neighbour slot keeps its NaN, which ends the list.
    fractional : list of tuple
        Each column with keys that were truncated: (table, column, how many, the first).

    Attributes
    ----------
    values : tuple of two lists
        ``values[k][c]`` is the key that code ``c`` of key ``k`` (0: the first, 1: the second)
        stands for; code ``len(values[k])`` stands for the empty key.

    Examples
    --------
    Keys of text reach the module as codes:

    >>> import numpy as np
    >>> import pandas as pd
    >>> import crop_row_merge as crm
    >>> x = np.r_[np.linspace(0, 10, 21), np.linspace(9, 20, 23)]
    >>> points = pd.DataFrame({"row_key_1": ["north"] * 21 + ["south"] * 23, "row_key_2": "a",
    ...                        "x": x, "y": 0.0})
    >>> field = crm.build_field(points)
    >>> field.key_codes.values
    (['north', 'south'], ['a'])
    >>> field["points_in_rows"][[0, -1], :2]
    array([[0., 0.],
           [1., 0.]])
    >>> field.key_codes.key(0, 1)
    'south'
    """

    values: tuple[list[object], list[object]]
    columns: dict[tuple[str, int], np.ndarray]
    fractional: list[tuple[str, int, int, float]]

    def key(self, index: int, code: float) -> object:
        """The key that `code` of key `index` stands for; None for an empty key."""
        values = self.values[index]
        return values[int(code)] if code == code and int(code) < len(values) else None

    def text(self, first: float, second: float) -> str:
        """A crop row named by its own keys, from their codes: "('L01', 3)"."""
        return pair_text(self.key(0, first), self.key(1, second))

    def named(self, message: str) -> str:
        """A message of the module, its crop rows named by their keys instead of their codes."""
        return re.sub(
            r"\brow \((\d+|nan), (\d+|nan)\)",
            lambda found: f"row {self.text(float(found[1]), float(found[2]))}",
            message,
        )

    def empty_codes(self) -> np.ndarray:
        """The code of an empty key, of the first key and of the second, as uint64."""
        return np.array([len(self.values[0]), len(self.values[1])], dtype=np.uint64)

    def exact_as_float64(self) -> bool:
        """Whether every key is a number that float64 holds exactly, as an .npz file keeps it."""
        return all(
            isinstance(value, float) or (isinstance(value, int) and abs(value) <= EXACT_KEY_LIMIT)
            for values in self.values
            for value in values
        )

    def decoded(self, index: int, codes: np.ndarray) -> Any:
        """The keys of key `index` that `codes` stand for (NaN, an empty slot's, stands for an
        empty key): float64 with NaN for an empty key where every key is a float, else a pyarrow
        array with nulls."""
        values = self.values[index]
        empty = np.isnan(codes) | (codes >= len(values))
        picked = np.where(empty, 0, codes).astype(np.intp)
        if all(isinstance(value, float) for value in values):
            keys = np.full(len(codes), np.nan)
            keys[~empty] = np.array(values, dtype=np.float64)[picked[~empty]]
            return keys
        pa = require("pyarrow", "io", "keys that are not numbers")
        lookup = self.lookup(index)
        return pa.array(lookup[picked], mask=empty) if len(lookup) else pa.nulls(len(codes))

    def lookup(self, index: int) -> np.ndarray:
        """The keys of key `index` by code, as an array: numbers in a dtype that holds them all,
        texts (and numbers of kinds that no dtype holds together) as str."""
        values = self.values[index]
        kinds = {type(value) for value in values}
        if kinds == {float}:
            return np.array(values, dtype=np.float64)
        for dtype in (np.int64, np.uint64) if kinds == {int} else ():
            limits = np.iinfo(dtype)
            if all(limits.min <= value <= limits.max for value in values):  # type: ignore[operator]
                return np.array(values, dtype=dtype)
        return np.array([str(value) for value in values], dtype=str)


def pair_text(first: object, second: object) -> str:
    """A crop row named by its keys: "(3, 4)", "('L01', 2)"."""
    return f"({key_text(first)}, {key_text(second)})"


def key_text(key: object) -> str:
    if key is None:
        return "empty"
    if isinstance(key, (float, np.floating)) and float(key).is_integer() and abs(float(key)) < EXACT_KEY_LIMIT:
        return str(int(key))
    return repr(as_python(key))


def key_codes(columns: Mapping[tuple[str, int], KeyColumn]) -> KeyCodes | None:
    """Codes for the key columns of a field, keyed by (table, column as the module takes it);
    None when the module compares every key exactly as it is."""
    if all(column.exact(empty_allowed=is_slot(table, place)) for (table, place), column in columns.items()):
        return None
    values: list[list[object]] = []
    coded: dict[tuple[str, int], np.ndarray] = {}
    fractional: list[tuple[str, int, int, float]] = []
    for index in (0, 1):
        mine = {where: column for where, column in columns.items() if where[1] in KEY_COLUMNS[where[0]][index]}
        numbers = {where: column for where, column in mine.items() if column.chunks is not None}
        texts = {where: column.text for where, column in mine.items() if column.chunks is None}
        number_keys, number_codes = code_numbers(numbers, fractional)
        text_keys, text_codes = code_texts(texts, offset=len(number_keys))
        empty = len(number_keys) + len(text_keys)
        for where, codes in {**number_codes, **text_codes}.items():
            # -1 marks an empty key: NaN in a neighbour slot, where it ends the list, else a code.
            coded[where] = np.where(codes >= 0, codes, np.nan if is_slot(*where) else empty).astype(np.float64)
        values.append([*number_keys, *text_keys])
    return KeyCodes((values[0], values[1]), coded, fractional)


def is_slot(table: str, place: int) -> bool:
    return table == "connected_crop_rows" and place >= FIRST_SLOT_COLUMN


def code_numbers(
    columns: Mapping[tuple[str, int], KeyColumn], fractional: list[tuple[str, int, int, float]]
) -> tuple[list[object], dict[tuple[str, int], np.ndarray]]:
    """The distinct numbers among the columns, in order, and each column's codes (-1 where
    empty); fractions are truncated, and their columns noted in `fractional`."""
    arrays = common_numbers([column.numbers for column in columns.values() if column.numbers is not None])
    keys: dict[tuple[str, int], tuple[np.ndarray, np.ndarray]] = {}
    for (where, column), values in zip(columns.items(), arrays):
        empty = np.zeros(len(values), dtype=bool) if column.missing is None else column.missing.copy()
        if values.dtype.kind == "f":
            empty |= np.isnan(values)
            whole = np.trunc(values)
            cut = np.flatnonzero((whole != values) & ~empty & np.isfinite(values))
            if cut.size:
                fractional.append((*where, int(cut.size), float(values[cut[0]])))
                values = whole
        keys[where] = values, empty
    present = [values[~empty] for values, empty in keys.values()]
    distinct = np.unique(np.concatenate(present)) if present else np.zeros(0)
    codes = {
        where: np.where(empty, -1, np.searchsorted(distinct, values) if len(distinct) else 0)
        for where, (values, empty) in keys.items()
    }
    return [as_python(value) for value in distinct], codes


def common_numbers(arrays: Sequence[np.ndarray]) -> list[np.ndarray]:
    """Number columns of one key in one dtype in which equal numbers compare equal and others do
    not: float64 where floats are among them (every integer then one that float64 holds
    exactly), else int64 or uint64, else Python's own integers. Floats beside integers beyond
    2**53 are refused: no one type of number holds both."""
    floats = any(array.dtype.kind == "f" for array in arrays)
    integers = [array for array in arrays if array.dtype.kind in "biu" and array.size]

    def within(low: float, high: float) -> bool:
        return all(low <= array.min() and array.max() <= high for array in integers)

    if floats:
        if not within(-EXACT_KEY_LIMIT, EXACT_KEY_LIMIT):
            raise FieldError(
                "one key is float in one table and an integer beyond 2**53 in another, which no one type of "
                "number holds exactly: give the key one type in every table"
            )
        return [array.astype(np.float64) for array in arrays]
    for dtype in (np.int64, np.uint64):
        limits = np.iinfo(dtype)
        if within(limits.min, limits.max):
            return [array.astype(dtype) for array in arrays]
    return [np.array(array.tolist(), dtype=object) for array in arrays]


def as_python(value: Any) -> object:
    """A key as Python holds it: a float key as float, an integer key as int."""
    return value.item() if isinstance(value, np.generic) else value


def code_texts(columns: Mapping[tuple[str, int], Any], offset: int) -> tuple[list[object], dict[tuple[str, int], np.ndarray]]:
    """The distinct texts among the pyarrow columns, in order, and each column's codes, from
    `offset` on (-1 where empty: null, or no text at all)."""
    if not columns:
        return [], {}
    pa = require("pyarrow", "io", "keys that are text")
    pc = require("pyarrow.compute", "io", "keys that are text")
    texts = {}
    for where, column in columns.items():
        column = pc.cast(column, pa.large_string())
        # An empty text is an empty key, as a CSV file's empty cell reads back.
        texts[where] = pc.if_else(pc.equal(column, ""), pa.scalar(None, pa.large_string()), column)
    distinct = pc.unique(pa.chunked_array([chunk for column in texts.values() for chunk in chunked(column).chunks],
                                          type=pa.large_string()))
    distinct = distinct.filter(pc.is_valid(distinct))
    distinct = distinct.take(pc.sort_indices(distinct))
    codes = {}
    for where, column in texts.items():
        found = pc.index_in(column, value_set=distinct).to_numpy(zero_copy_only=False)
        codes[where] = np.where(np.isnan(found), -1, np.nan_to_num(found) + offset).astype(np.int64)
    return distinct.to_pylist(), codes


def chunked(column: Any) -> Any:
    pa = require("pyarrow", "io", "keys that are text")
    return column if isinstance(column, pa.ChunkedArray) else pa.chunked_array([column])
