"""Checks that warn: mistakes that let a field merge without an error but most likely not as its
owner meant, each raised as one FieldWarning that names the first records or rows involved and
counts them all."""

from __future__ import annotations

import contextlib
import sys
import types
import warnings
from collections.abc import Callable, Iterator, Mapping, Sequence
from typing import TYPE_CHECKING, SupportsFloat, SupportsIndex

import numpy as np

from ._call import DEFAULT_TOLERANCE, checked_tolerance
from ._errors import FieldWarning
from ._field import Field, PathLike
from ._junctions import LOST_SPACINGS, Junctions
from ._keys import OWN_KEYS, POINT_KEYS, SLOTS, point_records, slot_columns

if TYPE_CHECKING:
    from ._field import TableLike

# How many offenders a warning names, and the points looked through at a time to find them.
NAMED = 3
NAMING_SLICE = 1 << 16
# Names a crop row in a message, from its keys as the module takes them.
KeyText = Callable[[float, float], str]


def check_field(
    source: Field | Mapping[str, TableLike] | PathLike,
    *,
    tolerance: SupportsFloat | SupportsIndex = DEFAULT_TOLERANCE,
    columns: Mapping[str, str] | None = None,
) -> None:
    """Warns of each mistake that would let a field merge without an error, but not as meant.

    Runs the checks every merge of the package runs, without merging: placeholder third points,
    keys of the points and of the records that do not meet, a neighbour named after an empty slot,
    coordinates too coarse for the tolerance, keys that are not whole numbers, degrees without a
    CRS. (What a merge's junctions kept is measured by the merge itself.)

    Parameters
    ----------
    source : path-like, Field or mapping
        The field: a path that `read_field` reads, a `Field`, or a mapping of the three table
        names to tables (NumPy arrays, pandas DataFrames or pyarrow Tables).
    tolerance : float, default 0.1
        The margin of each trim, in the units of x and y (metres where the field has a CRS);
        NaN is refused with `ValueError`.
    columns : mapping of str to str, optional
        Documented column names (``row_key_1``, ``x``, ...) mapped to the tables' own.

    Raises
    ------
    FieldError
        The field cannot be read.

    Warns
    -----
    FieldWarning
        One warning per kind of mistake, naming the first few records or rows and counting them
        all.

    Examples
    --------
    Two crop rows of one line along x, (1, 1) from 0 to 10 and (2, 1) from 9 to 20, a point every
    0.5; their field built from the points alone:

    >>> import numpy as np
    >>> import crop_row_merge as crm
    >>> x = np.r_[np.linspace(0, 10, 21), np.linspace(9, 20, 23)]
    >>> points = np.column_stack([np.repeat([1.0, 2.0], [21, 23]), np.ones(44), x, np.zeros(44)])
    >>> field = crm.build_field(points)
    >>> crm.check_field(field)    # no warning
    >>> import warnings
    >>> tables = dict(field)
    >>> tables["row_information"] = tables["row_information"].copy()
    >>> tables["row_information"][0, 9:11] = 500.0    # a placeholder third point
    >>> with warnings.catch_warnings(record=True) as caught:
    ...     warnings.simplefilter("always")
    ...     crm.check_field(tables)
    >>> print(caught[0].message)    # doctest: +ELLIPSIS
    1 of 2 records of row_information have a third point (columns 9 and 10) farther from their row than the row is long, a placeholder most likely: ...
    """
    from .io.fields import as_field

    field = as_field(source, columns)
    read_points = field.carrier().read_points()
    point_record = point_records(field["connected_crop_rows"], read_points)
    warn_about_mistakes(field, checked_tolerance(tolerance), read_points, point_record)


def warn_about_mistakes(field: Field, tolerance: float, read_points: np.ndarray, point_record: np.ndarray) -> None:
    """Warns about each mistake that the field shows; `read_points` are its points' columns that
    the merge reads, as float64, and `point_record` the record each belongs to (-1 for none)."""
    connected, information = field["connected_crop_rows"], field["row_information"]
    # The bytes of the x and y values as they came (None for columns that were not floating).
    coordinate_widths = [field.points.float_width(i) if i is not None else None for i in field.points.layout.read[2:4]]
    for message in (
        third_points_warning(information, field.key_text),
        unmatched_points_warning(connected, read_points, point_record, field.key_text),
        slot_gap_warning(connected),
        coarse_coordinates_warning(read_points, coordinate_widths, tolerance),
        fractional_keys_warning(field),
    ):
        warn(message)


def warn_about_losses(field: Field, junctions: Junctions, max_lost: float | None) -> None:
    """Warns when a merge of the field lost more at a junction than `max_lost` (by default
    LOST_SPACINGS plant spacings): what a trim at the wrong end of its rows does."""
    warn(lost_stretch_warning(junctions, field["connected_crop_rows"], max_lost, field.key_text))


def warn(message: str) -> None:
    if message:
        warnings.warn(message, FieldWarning, stacklevel=stack_level_outside_package())


def checked_max_lost(max_lost: SupportsFloat | None) -> float | None:
    """The limit of what a junction may lose before its field is warned of, a length from 0 up in
    the units of x and y; None for the default."""
    if max_lost is None:
        return None
    value = float(max_lost)
    if not value >= 0:  # False for a NaN
        raise ValueError(f"max_lost must be a length from 0 up, not {value:g}")
    return value


@contextlib.contextmanager
def caught_field_warnings() -> Iterator[list[warnings.WarningMessage]]:
    """The FieldWarnings that the block raises, every one of them, kept for the caller to tell of
    in its own way (the command on standard error, a batch in its summary)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", FieldWarning)
        yield caught


def field_warning_messages(caught: Sequence[warnings.WarningMessage]) -> list[str]:
    """The messages of the FieldWarnings among warnings caught."""
    return [str(warning.message) for warning in caught if issubclass(warning.category, FieldWarning)]


def stack_level_outside_package() -> int:
    """The stack level of the first caller outside this package, as pandas points its warnings."""
    frame: types.FrameType | None = sys._getframe(1)
    level = 1
    package = __name__.rpartition(".")[0]
    while frame is not None and frame.f_globals.get("__name__", "").partition(".")[0] == package:
        frame, level = frame.f_back, level + 1
    return level


def listed(items: Sequence[object], count: int) -> str:
    more = f" and {count - len(items):,} more" if count > len(items) else ""
    return ", ".join(map(str, items)) + more


def lost_stretch_warning(junctions: Junctions, connected: np.ndarray, max_lost: float | None, key_text: KeyText) -> str:
    spacing = junctions.plant_spacing
    limit = LOST_SPACINGS * spacing if max_lost is None else max_lost
    over = np.flatnonzero(junctions.lost > limit)  # never for a NaN
    if over.size == 0:
        return ""
    worst = int(over[np.argmax(junctions.lost[over])])
    record, slot = int(junctions.record[worst]), int(junctions.slot[worst])
    x, y = junctions.place[worst]
    first, second = connected[record, slot_columns(slot)]
    why = "the limit set" if max_lost is not None else (
        f"{LOST_SPACINGS} plant spacings of {spacing:.4g}, the median over crop rows of their length over "
        "their points less one"
    )
    return (
        f"{over.size:,} of {len(junctions):,} junctions lost a stretch longer than {limit:.4g} ({why}; in the units "
        f"of x and y) that neither crop row kept; the worst, record {record} (crop row "
        f"{key_text(connected[record, 1], connected[record, 2])}) with its neighbour in slot {slot} (crop row "
        f"{key_text(first, second)}), near "
        f"({x:.10g}, {y:.10g}), lost {junctions.lost[worst]:.4g}. Rows trimmed at the wrong end (beside a "
        "placeholder third point, say) lose such stretches"
    )


def third_points_off_their_rows(row_information: np.ndarray) -> np.ndarray:
    """Finds the records whose third point lies farther from their row than the row is long.

    Such a point (a placeholder, most likely) wins the search for the row's far end, and the trim
    then works at the wrong end of the row.

    Parameters
    ----------
    row_information : ndarray
        The ``row_information`` array, 11 columns; the row is the segment from endpoint 0
        (columns 5, 6) to endpoint 1 (columns 7, 8), the third point columns 9 and 10.

    Returns
    -------
    ndarray
        The numbers of those records. A NaN third point, or one beside a row with a NaN end, is
        never counted.

    Examples
    --------
    >>> import numpy as np
    >>> import crop_row_merge as crm
    >>> row_information = np.array([
    ...     [1, 0, 0, 0, 1, 0, 0, 10, 0, 500, 500],       # a placeholder
    ...     [2, 0, 0, 0, 1, 9, 0, 20, 0, 14.5, 0],        # the middle of the row
    ...     [3, 0, 0, 0, 1, 0, 1, 10, 1, np.nan, np.nan], # no third point
    ... ])
    >>> crm.third_points_off_their_rows(row_information)
    array([0])
    """
    if row_information.ndim != 2 or row_information.shape[1] < 11:
        return np.empty(0, dtype=np.intp)
    start, end, third = (row_information[:, column : column + 2] for column in (5, 7, 9))
    with np.errstate(all="ignore"):
        along = end - start
        squared_length = np.einsum("ij,ij->i", along, along)
        # The segment's point nearest the third point; a row of length 0 is its start.
        share = np.einsum("ij,ij->i", third - start, along) / squared_length
        share = np.where(squared_length > 0, np.clip(share, 0.0, 1.0), 0.0)
        offset = third - (start + share[:, None] * along)
        return np.flatnonzero(np.hypot(offset[:, 0], offset[:, 1]) > np.sqrt(squared_length))


def third_points_warning(information: np.ndarray, key_text: KeyText) -> str:
    off = third_points_off_their_rows(information)
    if off.size == 0:
        return ""
    row = information[off[0]]
    return (
        f"{off.size:,} of {len(information):,} records of row_information have a third point "
        "(columns 9 and 10) farther from their row than the row is long, a placeholder most likely: "
        f"records {listed(off[:NAMED].tolist(), off.size)}; the first, crop row {key_text(row[0], row[4])}, "
        f"has ({row[9]:.10g}, {row[10]:.10g}) beside the row from ({row[5]:.10g}, {row[6]:.10g}) to "
        f"({row[7]:.10g}, {row[8]:.10g}). The third point takes part in choosing where each row ends: "
        "put it on the row (its middle, say) or make it NaN"
    )


def unmatched_points_warning(
    connected: np.ndarray, read_points: np.ndarray, point_record: np.ndarray, key_text: KeyText
) -> str:
    if connected.shape[1] < OWN_KEYS.stop or read_points.shape[1] < POINT_KEYS.stop:
        return ""
    if len(read_points) == 0 or len(connected) == 0:
        return ""
    unmatched = point_record < 0
    strays = int(np.count_nonzero(unmatched))
    count = len(read_points) - strays
    if count * 2 >= len(read_points):
        return ""
    named: list[int] = []
    # The first few, a slice at a time: all of them may be millions.
    for start in range(0, len(unmatched), NAMING_SLICE):
        named.extend(start + np.flatnonzero(unmatched[start : start + NAMING_SLICE])[: NAMED - len(named)])
        if len(named) == NAMED:
            break
    keys = [f"row {row} {key_text(read_points[row, 0], read_points[row, 1])}" for row in named]
    share = "none" if count == 0 else f"only {count:,}"
    return (
        f"{share} of the {len(read_points):,} points of points_in_rows belong to the crop row of a "
        "record (their columns 0 and 1 against columns 1 and 2 of connected_crop_rows, as whole "
        f"numbers): a key or column mix-up? Points of no record: {listed(keys, strays)}"
    )


def slot_gap_warning(connected: np.ndarray) -> str:
    width = connected.shape[1]
    firsts = [connected[:, slot_columns(slot)[0]] for slot in range(SLOTS) if slot_columns(slot)[0] < width]
    if len(firsts) < 2:
        return ""
    named = ~np.isnan(np.column_stack(firsts))
    slot_count = named.shape[1]
    # A slot that names a neighbour after one that does not: the merge stops at the gap.
    first_unnamed = np.where((~named).any(axis=1), (~named).argmax(axis=1), slot_count)
    last_named = np.where(named.any(axis=1), slot_count - 1 - named[:, ::-1].argmax(axis=1), -1)
    gapped = np.flatnonzero(first_unnamed < last_named)
    if gapped.size == 0:
        return ""
    first = gapped[0]
    slots = ", ".join(str(slot) for slot in range(named.shape[1]) if named[first, slot])
    return (
        f"{gapped.size:,} records of connected_crop_rows name a neighbour after a slot whose first "
        "key is NaN, and a NaN first key ends the list of neighbours, so those later slots are "
        f"not read: records {listed(gapped[:NAMED].tolist(), gapped.size)} (record {first} names "
        f"slots {slots}). Fill the slots from slot 0 on, without gaps"
    )


def coarse_coordinates_warning(read_points: np.ndarray, widths: Sequence[int | None], tolerance: float) -> str:
    if read_points.shape[1] < 4 or not any(width is not None and width < 8 for width in widths):
        return ""
    narrow = [2 + i for i, width in enumerate(widths) if width is not None and width < 8]
    values = np.abs(read_points[:, narrow])
    values = values[np.isfinite(values)]
    if values.size == 0:
        return ""
    width = min(width for width in widths if width is not None)
    largest = values.max()
    step = float(np.spacing(np.array(largest, dtype=f"f{width}")))
    if not step > abs(tolerance):
        return ""
    return (
        f"the points' x and y came as {8 * width}-bit floats, which at their magnitude (up to "
        f"{largest:,.10g}) step by {step:g}, coarser than the tolerance {tolerance:g}: store them "
        "as 64-bit floats, or subtract an origin first"
    )


def fractional_keys_warning(field: Field) -> str:
    codes = field.key_codes
    if codes is None or not codes.fractional:
        return ""
    count = sum(found for _, _, found, _ in codes.fractional)
    columns = ", ".join(
        f"{table} {field.tables[table].label(field.tables[table].key_places()[place])} ({found:,}, such as {first!r})"
        for table, place, found, first in codes.fractional[:NAMED]
    )
    return (
        f"{count:,} crop-row keys are not whole numbers, and the merge truncates them toward zero, as "
        f"it converts a record's and a point's keys (2.7 names crop row 2): {columns}"
    )
