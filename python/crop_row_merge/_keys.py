"""Crop-row keys: where they lie in the three tables, how the merge converts and compares them, one
number per distinct crop row, the rows of one table that match another's keys, and the rank of
each item within its group.

A crop row is named by a pair of keys. The merge compares them two ways, fixed per place: a
record's own crop row and a point's crop row after converting each key to an unsigned 64-bit
integer (`converted`), a neighbour slot against row_information exactly, as floats.
"""

from __future__ import annotations

import numpy as np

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

# A grid of the crop rows' keys may have this many cells per crop row, or this many in all.
GRID_CELLS_PER_ROW = 4
MIN_GRID_CELLS = 1 << 16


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


def point_records(connected: np.ndarray, read_points: np.ndarray) -> np.ndarray:
    """Per point, the first record whose crop row it belongs to (its keys against the record's own,
    both converted, as the merge gathers a record's points), or -1."""
    if connected.shape[1] < OWN_KEYS.stop:
        return np.full(len(read_points), -1, dtype=np.intp)
    return first_match(converted(read_points[:, POINT_KEYS]), converted(connected[:, OWN_KEYS]))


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
