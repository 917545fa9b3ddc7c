"""What each junction of a field did: which neighbour slot dropped which point, found by
re-running the merge with fewer slots, and the report of every junction with what both its rows
kept and what neither kept.

A record trims its points against its neighbour slots in order, so a dropped
point is charged to the first slot whose trim removes it. Running the merge
with the neighbour list cut after slot 0, after slot 1, ... and comparing the
survivors of each record tells how many points each slot removed. The point
rows are given an id column for this; the merge carries it along.
"""

from __future__ import annotations

from collections.abc import Callable, Mapping
from dataclasses import dataclass
from typing import TYPE_CHECKING, SupportsFloat, SupportsIndex

import numpy as np

from .._call import DEFAULT_TOLERANCE, call_merge, merge_arguments
from .._checks import checked_max_lost
from .._columns import READ_POINT_COLUMNS
from .._extras import require
from .._field import Field, PathLike
from .._junctions import Junctions
from .._keys import (
    FIRST_SLOT_COLUMN,
    OWN_KEYS,
    SLOTS,
    converted,
    first_match,
    pair_text,
    point_matches,
    record_layers,
    record_rows,
    slot_columns,
    slots_used,
)

if TYPE_CHECKING:
    import pandas

    from .._field import TableLike

# Names a crop row from its two keys as the module takes them.
KeyText = Callable[[float, float], str]


@dataclass(frozen=True)
class JunctionDrops:
    """What the trimming removed, per record and neighbour slot, and per point (`junction_drops`).

    Parameters
    ----------
    slots_used : ndarray
        Per record: its neighbour slots before the first NaN first key.
    points_in : ndarray
        Per record: the points of its crop row.
    dropped : ndarray
        Records x 4: the points each slot removed first.
    gathered : ndarray
        Per point: how many records gathered it.
    kept : ndarray
        Per point: whether it is in the result at least once.
    dropping_record : ndarray
        Per point: a record that dropped it, or -1.
    dropping_slot : ndarray
        Per point: the slot of that record that dropped it, or -1.

    Attributes
    ----------
    kept_per_record : ndarray
        Per record: the points it kept.

    Examples
    --------
    >>> import numpy as np
    >>> import crop_row_merge as crm
    >>> x = np.r_[np.linspace(0, 10, 21), np.linspace(9, 20, 23)]
    >>> points = np.column_stack([np.repeat([1.0, 2.0], [21, 23]), np.ones(44), x, np.zeros(44)])
    >>> drops = crm.junction_drops(crm.build_field(points))
    >>> drops.kept_per_record
    array([20, 22])
    >>> points[drops.dropping_record >= 0, 2]    # x of the dropped points
    array([10.,  9.])
    """

    slots_used: np.ndarray  # per record: neighbour slots before the first NaN first key
    points_in: np.ndarray  # per record: points of its crop row
    dropped: np.ndarray  # records x 4: points each slot removed first
    gathered: np.ndarray  # per point: how many records gathered it
    kept: np.ndarray  # per point: in the result at least once
    dropping_record: np.ndarray  # per point: a record that dropped it, or -1
    dropping_slot: np.ndarray  # per point: the slot of that record that dropped it, or -1

    @property
    def kept_per_record(self) -> np.ndarray:
        return self.points_in - self.dropped.sum(axis=1)

    def junctions_by_drops(self) -> list[tuple[int, int]]:
        """(record, slot) of every junction that dropped points, most drops first."""
        order = np.argsort(-self.dropped, axis=None, kind="stable")
        order = order[: np.count_nonzero(self.dropped)]
        records, slots = np.unravel_index(order, self.dropped.shape)
        return [(int(record), int(slot)) for record, slot in zip(records, slots)]


def junction_drops(
    source: Field | Mapping[str, TableLike] | PathLike,
    *,
    tolerance: SupportsFloat | SupportsIndex = DEFAULT_TOLERANCE,
    num_threads: SupportsIndex = 0,
    columns: Mapping[str, str] | None = None,
    crs: object = None,
) -> JunctionDrops:
    """Tells what each junction of a field dropped, per junction and per point.

    The merge is run again with each record's neighbour list cut short after each slot, so that a
    dropped point counts at the first slot whose trim removes it.

    Parameters
    ----------
    source : path-like, Field or mapping
        The field: a path that `read_field` reads, a `Field`, or a mapping of the three table
        names to tables (NumPy arrays, pandas DataFrames or pyarrow Tables).
    tolerance : float, default 0.1
        The margin of each trim, in the units of x and y (metres where the field has a CRS);
        NaN is refused with `ValueError`.
    num_threads : int, default 0
        Threads of the merge; 0 takes the count from the environment. Below 0 or above
        2**64 - 1 is refused with `OverflowError`.
    columns : mapping of str to str, optional
        Documented column names (``row_key_1``, ``x``, ...) mapped to the tables' own.
    crs : object, optional
        The field's coordinate reference system where its points have none (anything pyproj
        reads, such as ``"EPSG:32631"``); with one, the tolerance and the limits are metres. One
        that contradicts the points' own is refused with `FieldError`.

    Returns
    -------
    JunctionDrops
        Per record and neighbour slot the points it removed first, and per point whether it was
        kept, and which record and slot dropped it.

    Raises
    ------
    FieldError
        The field cannot be used.
    MergeError
        The field's merge fails.

    Examples
    --------
    Two crop rows of one line along x, (1, 1) from 0 to 10 and (2, 1) from 9 to 20, a point every
    0.5; their field built from the points alone:

    >>> import numpy as np
    >>> import crop_row_merge as crm
    >>> x = np.r_[np.linspace(0, 10, 21), np.linspace(9, 20, 23)]
    >>> points = np.column_stack([np.repeat([1.0, 2.0], [21, 23]), np.ones(44), x, np.zeros(44)])
    >>> field = crm.build_field(points)
    >>> drops = crm.junction_drops(field)
    >>> drops.dropped
    array([[1, 0, 0, 0],
           [1, 0, 0, 0]])
    >>> int(drops.kept.sum()), drops.junctions_by_drops()
    (42, [(0, 0), (1, 0)])
    """
    from ..io.fields import as_field

    tolerance, num_threads = merge_arguments(tolerance, num_threads)
    field = as_field(source, columns, crs=crs)
    arrays = {table: field.metric(table) for table in field}  # in metres, as the field's merge decides
    with field.keys_named():
        call_merge(**arrays, tolerance=tolerance, num_threads=num_threads, bar=False)  # fails as a plain merge would
    return count_junction_drops(**arrays, tolerance=tolerance, num_threads=num_threads)


def junction_report(
    source: Field | Mapping[str, TableLike] | PathLike,
    *,
    tolerance: SupportsFloat | SupportsIndex = DEFAULT_TOLERANCE,
    num_threads: SupportsIndex = 0,
    columns: Mapping[str, str] | None = None,
    max_lost: SupportsFloat | None = None,
    crs: object = None,
) -> pandas.DataFrame:
    """Reports every junction of a field: what each of its two crop rows dropped and kept.

    A junction is one neighbour slot of one record. The report gives one row per junction, in
    record and slot order, with the columns listed in the column layouts' junction report: the
    record and slot, the keys of its crop row and of the neighbour as the field gave them, x and y
    midway between the rows' facing ends, the points each of the two records gathered and dropped
    there, and ``both_kept_m`` and ``lost_m``, the stretch both rows kept and the one neither kept.

    Parameters
    ----------
    source : path-like, Field or mapping
        The field: a path that `read_field` reads, a `Field`, or a mapping of the three table
        names to tables (NumPy arrays, pandas DataFrames or pyarrow Tables).
    tolerance : float, default 0.1
        The margin of each trim, in the units of x and y (metres where the field has a CRS);
        NaN is refused with `ValueError`.
    num_threads : int, default 0
        Threads of the merge; 0 takes the count from the environment. Below 0 or above
        2**64 - 1 is refused with `OverflowError`.
    columns : mapping of str to str, optional
        Documented column names (``row_key_1``, ``x``, ...) mapped to the tables' own.
    max_lost : float, optional
        The length a junction may lose, a stretch that neither crop row kept, before the field is
        warned of (`FieldWarning`); by default 10 plant spacings. Negative or NaN is refused with
        `ValueError`.
    crs : object, optional
        The field's coordinate reference system where its points have none (anything pyproj
        reads, such as ``"EPSG:32631"``); with one, the tolerance and the limits are metres. One
        that contradicts the points' own is refused with `FieldError`.
        The lengths are in metres where the field has a CRS, else in the units of x and y.

    Returns
    -------
    DataFrame
        One row per junction.

    Raises
    ------
    FieldError
        The field cannot be used.
    MergeError
        The field's merge fails.

    Warns
    -----
    FieldWarning
        As `merge_field` warns.

    Examples
    --------
    Two crop rows of one line along x, (1, 1) from 0 to 10 and (2, 1) from 9 to 20, a point every
    0.5; their field built from the points alone:

    >>> import numpy as np
    >>> import crop_row_merge as crm
    >>> x = np.r_[np.linspace(0, 10, 21), np.linspace(9, 20, 23)]
    >>> points = np.column_stack([np.repeat([1.0, 2.0], [21, 23]), np.ones(44), x, np.zeros(44)])
    >>> field = crm.build_field(points)
    >>> report = crm.junction_report(field)
    >>> report[["record", "slot", "x", "y", "row_points", "row_dropped", "both_kept_m", "lost_m"]]
       record  slot    x    y  row_points  row_dropped  both_kept_m  lost_m
    0       0     0  9.5  0.0          21            1          0.0     0.0
    1       1     0  9.5  0.0          23            1          0.0     0.0
    """
    pandas = require("pandas", "io", "junction_report")
    from .._merge import merge_rows
    from ..io.fields import as_field

    tolerance, num_threads = merge_arguments(tolerance, num_threads)
    limit = checked_max_lost(max_lost)
    field = as_field(source, columns, crs=crs)
    junctions = merge_rows(field, tolerance, num_threads, max_lost=limit).junctions
    arrays = {table: field.metric(table) for table in field}  # in metres, as the field's merge decides
    drops = count_junction_drops(**arrays, tolerance=tolerance, num_threads=num_threads)
    return pandas.DataFrame(report_columns(field, junctions, drops))


def report_columns(field: Field, junctions: Junctions, drops: JunctionDrops) -> dict[str, object]:
    connected, information = field["connected_crop_rows"], field["row_information"]
    record, slot = junctions.record, junctions.slot
    first_key = FIRST_SLOT_COLUMN + 2 * slot
    # The junction where the neighbour's record meets this crop row, if a slot of it names this
    # crop row; else the first record of the neighbour's crop row, which drops nothing here.
    rows = junctions.rows.astype(np.uint64)
    back = first_match(rows[:, ::-1], rows)
    neighbour = np.where(back >= 0, record[back], first_records(connected, information)[junctions.rows[:, 1]])
    has_record = neighbour >= 0
    return {
        "record": record,
        "slot": slot,
        "row_key_1": field.given_keys(0, connected[record, 1]),
        "row_key_2": field.given_keys(1, connected[record, 2]),
        "neighbour_key_1": field.given_keys(0, connected[record, first_key]),
        "neighbour_key_2": field.given_keys(1, connected[record, first_key + 1]),
        "x": junctions.place[:, 0],
        "y": junctions.place[:, 1],
        "row_points": drops.points_in[record],
        "row_dropped": drops.dropped[record, slot],
        "neighbour_record": nullable(neighbour, has_record),
        "neighbour_points": nullable(drops.points_in[neighbour], has_record),
        "neighbour_dropped": nullable(np.where(back >= 0, drops.dropped[record[back], slot[back]], 0), has_record),
        "both_kept_m": junctions.both_kept,
        "lost_m": junctions.lost,
    }


def first_records(connected: np.ndarray, information: np.ndarray) -> np.ndarray:
    """Per row_information record, the first record whose crop row it describes, as the merge finds
    a record's own, or -1."""
    first = np.full(len(information) + 1, -1, dtype=np.intp)  # the last for records of no row
    rows, where = np.unique(record_rows(connected, information), return_index=True)
    first[rows] = where
    first[-1] = -1
    return first[:-1]


def nullable(values: np.ndarray, present: np.ndarray) -> pandas.api.extensions.ExtensionArray:
    """Whole numbers, empty where not `present`."""
    pandas = require("pandas", "io", "junction_report")
    array = pandas.array(values, dtype="Int64")
    array[~present] = pandas.NA
    return array


def count_junction_drops(
    connected_crop_rows: np.ndarray,
    points_in_rows: np.ndarray,
    row_information: np.ndarray,
    tolerance: float,
    num_threads: int,
) -> JunctionDrops:
    """Re-runs the merge, without a progress bar, once per neighbour slot in use.

    Call it only with inputs that a plain merge accepted: the re-runs read a
    subset of what that merge read.
    """
    records = connected_crop_rows.shape[0]
    point_count = points_in_rows.shape[0]
    used = slots_used(connected_crop_rows)
    own_keys = converted(connected_crop_rows[:, OWN_KEYS])
    # The re-runs read the keys, x and y; the id rides after them, in place of the other columns.
    with_ids = np.column_stack([points_in_rows[:, :READ_POINT_COLUMNS], np.arange(point_count, dtype=np.float64)])

    points_in = np.zeros(records, dtype=np.int64)
    dropped = np.zeros((records, SLOTS), dtype=np.int64)
    gathered = np.zeros(point_count, dtype=np.int64)
    kept = np.zeros(point_count, dtype=bool)
    dropping_record = np.full(point_count, -1, dtype=np.int64)
    dropping_slot = np.full(point_count, -1, dtype=np.int64)

    # Within one layer no two records share a crop row, so every point belongs
    # to at most one of its records.
    for layer in record_layers(connected_crop_rows):
        record_of_point = owning_records(layer, own_keys[layer], points_in_rows)
        mine = record_of_point >= 0
        gathered += mine
        points_in[layer] = np.bincount(record_of_point[mine], minlength=records)[layer]

        alive = mine.copy()
        connected = connected_crop_rows[layer]
        for slot in range(int(used[layer].max(initial=0))):
            survivors = merged_ids(
                neighbours_up_to(connected, slot), with_ids, row_information, tolerance, num_threads
            )
            still_alive = np.zeros(point_count, dtype=bool)
            still_alive[survivors] = True
            lost = alive & ~still_alive
            dropped[:, slot] += np.bincount(record_of_point[lost], minlength=records)
            first_loss = lost & (dropping_record < 0)
            dropping_record[first_loss] = record_of_point[first_loss]
            dropping_slot[first_loss] = slot
            alive = still_alive
        kept |= alive

    return JunctionDrops(used, points_in, dropped, gathered, kept, dropping_record, dropping_slot)


def neighbours_up_to(connected_crop_rows: np.ndarray, last_slot: int) -> np.ndarray:
    """The records with their neighbour lists ended after `last_slot`."""
    column = slot_columns(last_slot + 1)[0]
    if column >= connected_crop_rows.shape[1]:
        return connected_crop_rows
    cut = connected_crop_rows.copy()
    cut[:, column] = np.nan
    return cut


def merged_ids(
    connected: np.ndarray, with_ids: np.ndarray, row_information: np.ndarray, tolerance: float, num_threads: int
) -> np.ndarray:
    result = call_merge(connected, with_ids, row_information, tolerance, num_threads, bar=False)
    return result[:, -1].astype(np.int64)


def own_row_label(connected_crop_rows: np.ndarray, record: int, key_text: KeyText = pair_text) -> str:
    """The record's own crop row, named by `key_text` from its keys as the module takes them (a
    Field's key_text names them by their own keys where they reach the module as codes)."""
    return key_text(connected_crop_rows[record, 1], connected_crop_rows[record, 2])


def neighbour_row_label(connected_crop_rows: np.ndarray, record: int, slot: int, key_text: KeyText = pair_text) -> str:
    first, second = connected_crop_rows[record, slot_columns(slot)]
    return key_text(first, second)


def owning_records(layer: np.ndarray, layer_keys: np.ndarray, points_in_rows: np.ndarray) -> np.ndarray:
    """Per point, the record of `layer` whose crop row it belongs to, or -1."""
    owner = np.full(points_in_rows.shape[0], -1, dtype=np.int64)
    # With fewer than two columns a merge succeeds only if no point matched a record.
    if points_in_rows.shape[1] < 2 or layer.size == 0:
        return owner
    for start, position in point_matches(points_in_rows, layer_keys):
        found = position >= 0
        owner[start : start + len(position)][found] = layer[position[found]]
    return owner
