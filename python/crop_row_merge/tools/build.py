"""Building a field from points labelled with their crop rows: each crop row's line, fitted to its
points or taken from a row_information table, the rows that carry on one another's plant line
found as neighbours, and the three tables that the merge takes."""

from __future__ import annotations

import functools
import math
import warnings
from collections.abc import Callable, Mapping
from dataclasses import asdict, dataclass
from typing import TYPE_CHECKING, Any

import numpy as np

from .._checks import stack_level_outside_package
from .._columns import DOCUMENTED_COLUMNS, check_mapping, refuse_unmatched
from .._crs import MetricFrame, field_crs, metric_frame
from .._errors import FieldError, FieldWarning
from .._extras import require
from .._field import Field, PathLike, coded_matrix
from .._keys import (
    CONNECTED_COLUMNS,
    ENDPOINTS,
    INFORMATION_COLUMNS,
    INFORMATION_KEYS,
    KEY_COLUMNS,
    OWN_KEYS,
    SLOTS,
    KeyCodes,
    converted,
    first_match,
    key_codes,
    pair_text,
    slot_columns,
)
from .._tables import Table
from ..io.fields import read_points
from ..io.storage import Location
from .neighbours import NEARBY_GAPS, cross, find_neighbours, neighbour_rank

if TYPE_CHECKING:
    from .._field import TableLike

POINT_COLUMNS = DOCUMENTED_COLUMNS["points_in_rows"]
# A point farther from its row's line than this many standard deviations, estimated from the
# median sideways distance so that the strays themselves do not inflate it, is a stray: it takes
# no part in the fit nor in the row's ends.
STRAY_DEVIATIONS = 3.5
DEVIATIONS_PER_MEDIAN = 1.4826  # of a normal distribution's absolute values
FITS = 2  # fit, set the strays aside, and fit again
NEAR_MIDDLE_MEDIANS = 3.0  # the first fit's points: within this many median distances of the middle
NAMED_ROWS = 5  # crop rows a warning names
ROWS_SORTED_POINTS = 512  # whole rows of about this many points sorted at once
FITTED_POINTS = 1 << 16  # whole rows of about this many points fitted at once
# Names the first few of some crop rows, given the rows' keys as the merge takes them.
Names = Callable[[np.ndarray, Any], str]


@dataclass(frozen=True)
class CropRows:
    """The distinct crop rows of a points table (keys as the merge converts them, in key order),
    and the points' positions grouped by crop row."""

    keys: np.ndarray  # rows x 2, uint64
    order: np.ndarray  # point positions, crop row by crop row
    starts: np.ndarray  # per crop row, where its points begin in `order`
    counts: np.ndarray  # per crop row, its points

    @property
    def of_point(self) -> np.ndarray:
        """Per position of `order`, the crop row's number."""
        return np.repeat(np.arange(len(self.counts)), self.counts)


@dataclass(frozen=True)
class NeighbourLimits:
    """How two crop rows lie when they are neighbours (see build_field), as connect's options set
    them."""

    max_gap: float = 1.0
    max_angle: float = 10.0
    max_offset: float = 0.2

    def checked(self) -> NeighbourLimits:
        check_limits(self.max_gap, self.max_angle, self.max_offset)
        return self


DEFAULT_LIMITS = NeighbourLimits()


def connect_points(
    path: PathLike | Location, columns: Mapping[str, str], limits: NeighbourLimits, crs: object = None
) -> Field:
    """The field of points in files (a points table, or a folder or .npz file of points alone),
    built as build_field builds it, its sources the files read; `crs` is theirs where they have
    none of their own."""
    points = read_points(path)
    if points.crs is not None:
        crs = field_crs(crs, points.crs, str(path))
    mapping = {**points.columns, **columns}
    check_mapping(mapping)
    table = Table("points_in_rows", points.table, mapping, source=str(path))  # messages name the file
    field = build_field(table, row_information=points.information, columns=mapping, crs=crs, **asdict(limits))
    field.sources = tuple(points.sources)
    return field


def build_field(
    points: TableLike | Table,
    *,
    row_information: TableLike | None = None,
    max_gap: float = DEFAULT_LIMITS.max_gap,
    max_angle: float = DEFAULT_LIMITS.max_angle,
    max_offset: float = DEFAULT_LIMITS.max_offset,
    columns: Mapping[str, str] | None = None,
    crs: object = None,
) -> Field:
    """Builds the field of a points table: each crop row's ends and the rows that continue its line.

    A crop row's line is fitted to its points (the principal axis, with stray points set aside),
    unless `row_information` has a record for it, whose ends and third point are then used as they
    are. Two crop rows are neighbours when their lines differ in direction by at most `max_angle`
    degrees, the closest pair of their ends face each other along the line, each of those two ends
    lies at most `max_offset` from the other row's line, and the rows overlap there (by any length
    up to half the shorter row) or leave a gap of at most `max_gap` between those ends. Each row
    keeps at most four neighbours, nearest first; a pair is kept when each row counts the other
    among its four nearest.

    Parameters
    ----------
    points : ndarray, DataFrame, GeoDataFrame or Table
        The points: an array (keys, x, y by position), or a table read by the names
        ``row_key_1``, ``row_key_2``, ``x`` and ``y`` where it has them, else by position. Points
        with a point geometry have their x, y and CRS from it.
    row_information : ndarray, DataFrame or Table, optional
        Records of crop rows whose ends to use as they are.
    max_gap : float, default 1.0
        The widest gap between two crop rows of a line that still makes them neighbours.
    max_angle : float, default 10.0
        The largest difference in direction, in degrees, between two neighbours.
    max_offset : float, default 0.2
        How far each of two facing ends may lie from the other row's line.
    columns : mapping of str to str, optional
        Documented column names (``row_key_1``, ``x``, ...) mapped to the tables' own.
    crs : object, optional
        The points' CRS where they have none. With a CRS, lines are fitted and neighbours found
        in metres, and ``row_information`` is written back in the points' own coordinates.

    Returns
    -------
    Field
        ``points_in_rows`` as given, ``row_information`` with each crop row's ends and middle,
        and ``connected_crop_rows`` naming each crop row's neighbours.

    Raises
    ------
    FieldError
        The points cannot be used (no x or y, keys missing, a geometry that is not a point).

    Warns
    -----
    FieldWarning
        Crop rows with fewer than 2 distinct points, rows with more than four rows that qualify,
        and a field that looks under-linked (facing ends a little beyond `max_gap`), naming the
        `max_gap` that would link them.

    Examples
    --------
    >>> import numpy as np
    >>> import crop_row_merge as crm
    >>> x = np.r_[np.linspace(0, 10, 21), np.linspace(9, 20, 23)]
    >>> points = np.column_stack([np.repeat([1.0, 2.0], [21, 23]), np.ones(44), x, np.zeros(44)])
    >>> field = crm.build_field(points)
    >>> field["connected_crop_rows"][:, 1:5]    # own keys, then neighbour slot 0
    array([[1., 1., 2., 1.],
           [2., 1., 1., 1.]])
    >>> field["row_information"][:, 5:11]       # endpoint 0, endpoint 1, the middle
    array([[ 0. ,  0. , 10. ,  0. ,  5. ,  0. ],
           [ 9. ,  0. , 20. ,  0. , 14.5,  0. ]])
    """
    check_limits(max_gap, max_angle, max_offset)
    mapping = dict(columns or {})
    check_mapping(mapping)
    table = points if isinstance(points, Table) else Table("points_in_rows", points, mapping)
    refuse_unmatched(mapping, {"points_in_rows": table.names})
    read = table.layout.read
    if len(read) < len(POINT_COLUMNS):
        raise FieldError(f"points_in_rows has {table.width} columns; the crop row's two keys, x and y are needed")
    given_table = None if row_information is None else Table("row_information", row_information, {})
    codes = crop_row_codes([table] if given_table is None else [table, given_table])
    names: Names = functools.partial(row_names, key_text=codes.text if codes is not None else pair_text)
    keys, fitted_ends, has_line, crs, frame = fitted_rows(table, codes, crs)
    complaints: list[str] = []
    information = fitted_information(keys, fitted_ends)
    given = np.zeros(len(keys), dtype=bool)
    if given_table is not None:
        information, has_line, given = given_information(
            keys, information, has_line, coded_matrix(given_table, codes), complaints, names
        )
    ends = frame.pairs_to_metres(information, [ENDPOINTS.start, ENDPOINTS.start + 2])[:, ENDPOINTS].reshape(-1, 2, 2)
    few = np.flatnonzero(~has_line & ~given)
    if few.size:
        complaints.append(
            f"{few.size:,} crop rows have fewer than 2 distinct points with finite x and y, so no line "
            f"and no neighbours: {names(keys, few)}"
        )
    if codes is not None:
        set_keyless_apart(keys, has_line, codes, complaints, names)
    neighbours = find_neighbours(ends, has_line, max_gap, max_angle, max_offset)
    crowded = np.flatnonzero(neighbours.qualified > SLOTS)
    if crowded.size:
        listed = ", ".join(
            f"{names(keys, [row])} with {neighbours.qualified[row]}" for row in crowded[:NAMED_ROWS]
        )
        complaints.append(
            f"{crowded.size:,} crop rows have more than {SLOTS} rows that qualify as neighbours; each "
            f"keeps the {SLOTS} nearest that keep it too: {listed}{', ...' if crowded.size > NAMED_ROWS else ''}"
        )
    if len(neighbours.unlinked):
        complaints.append(under_linked_complaint(names, keys, neighbours.unlinked, neighbours.unlinked_distances,
                                                 max_gap))
    for complaint in complaints:
        warnings.warn(complaint, FieldWarning, stacklevel=stack_level_outside_package())
    connected = connected_table(keys, neighbours.pairs, neighbours.distances)
    return Field(
        with_own_keys(codes, "connected_crop_rows", connected), table,
        with_own_keys(codes, "row_information", information), columns=mapping, crs=crs, frame=frame,
    )


def fitted_rows(table: Table, codes: KeyCodes | None, crs: object) -> tuple[np.ndarray, np.ndarray, np.ndarray, Any, MetricFrame]:
    """The points' crop rows (keys as the merge converts them), each one's fitted ends (in the
    points' own coordinates) and whether it has a line; the points' CRS and the frame in metres.
    The copies of the points' columns that the fit works on are let go on return, before the
    neighbour search, whose candidates take as much again."""
    read = table.layout.read
    rows = group_crop_rows(converted(coded_matrix(table, codes, read[:2])))
    xy = table.matrix(read[2:4])
    crs = field_crs(crs, table.geometry.crs if table.geometry is not None else None, table.source)
    frame = metric_frame(crs, xy[:, 0], xy[:, 1])
    frame.to_metres(xy[:, 0], xy[:, 1])
    ends, has_line = fit_lines(rows, xy)
    return rows.keys, ends_from_metres(frame, ends), has_line, crs, frame


def ends_from_metres(frame: MetricFrame, ends: np.ndarray) -> np.ndarray:
    """Crop rows' ends (rows x 2 x 2), found in the frame in metres, in the points' own
    coordinates."""
    if frame.identity:
        return ends
    x, y = (np.ascontiguousarray(ends[..., axis]).reshape(-1) for axis in (0, 1))
    frame.from_metres(x, y)
    return np.stack([x, y], axis=-1).reshape(ends.shape)


def crop_row_codes(tables: list[Table]) -> KeyCodes | None:
    """The codes of the crop rows' keys in the points and a given row_information, where the
    merge cannot compare the keys as they are."""
    return key_codes({
        (table.name, place): table.key_column(position) for table in tables for place, position in table.key_places().items()
    })


def set_keyless_apart(keys: np.ndarray, has_line: np.ndarray, codes: KeyCodes, complaints: list[str], names: Names) -> None:
    """Crop rows with an empty key get no neighbours: a neighbour slot cannot name them, since an
    empty first key ends the list."""
    keyless = np.flatnonzero(has_line & (keys == codes.empty_codes()).any(axis=1))
    has_line[keyless] = False
    if keyless.size:
        complaints.append(f"{keyless.size:,} crop rows have an empty key, so no neighbours: {names(keys, keyless)}")


def with_own_keys(codes: KeyCodes | None, table: str, matrix: np.ndarray) -> Any:
    """A table built with the crop rows' codes, with their own keys in the codes' place: as
    float64 where every key is a float, else as a pyarrow Table with the documented names."""
    if codes is None:
        return matrix
    keys = {place: codes.decoded(index, matrix[:, place]) for index, places in enumerate(KEY_COLUMNS[table])
            for place in places}
    if all(isinstance(column, np.ndarray) for column in keys.values()):
        built = matrix.copy()
        for place, column in keys.items():
            built[:, place] = column
        return built
    pa = require("pyarrow", "io", "keys that are not numbers")
    return pa.table([keys.get(place, matrix[:, place]) for place in range(matrix.shape[1])],
                    names=list(DOCUMENTED_COLUMNS[table]))


def check_limits(max_gap: float, max_angle: float, max_offset: float) -> None:
    # An infinite gap would make every pair of rows a candidate.
    if not (math.isfinite(max_gap) and max_gap >= 0):
        raise ValueError(f"max_gap must be a finite distance of 0 or more, not {max_gap!r}")
    if not 0 <= max_angle <= 90:
        raise ValueError(f"max_angle must be between 0 and 90 degrees, not {max_angle!r}")
    if not max_offset >= 0:
        raise ValueError(f"max_offset must be a distance of 0 or more, not {max_offset!r}")


def group_crop_rows(keys: np.ndarray) -> CropRows:
    order, begins = crop_row_order(keys)
    starts = np.flatnonzero(begins)
    counts = np.diff(np.r_[starts, len(keys)])
    return CropRows(keys[order[starts]], order, starts, counts)


def crop_row_order(keys: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Point positions sorted by crop row (first key, then second), points of one row in their
    own order; and per position of that order, whether a crop row begins there."""
    count = len(keys)
    if count == 0:
        return np.zeros(0, dtype=np.intp), np.zeros(0, dtype=bool)
    low, high = keys.min(axis=0), keys.max(axis=0)
    span = [int(high[i]) - int(low[i]) + 1 for i in (0, 1)]
    if span[0] * span[1] * count >= 2**64:
        order = np.lexsort((keys[:, 1], keys[:, 0]))
        grouped = keys[order]
        return order, np.r_[True, (grouped[1:] != grouped[:-1]).any(axis=1)]
    # Keys and position packed in one integer: a plain sort of those is several times faster
    # than sorting the positions by two keys, and the crop rows begin where the keys' part changes.
    packed = ((keys[:, 0] - low[0]) * np.uint64(span[1]) + (keys[:, 1] - low[1])) * np.uint64(count)
    packed += np.arange(count, dtype=np.uint64)
    packed.sort()
    position = packed % np.uint64(count)
    packed //= np.uint64(count)  # in place: at ten million points, each copy is 80 MB more
    return position.view(np.intp), np.r_[True, packed[1:] != packed[:-1]]


def fit_lines(rows: CropRows, xy: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Per crop row, its ends (rows x 2 x 2, endpoint 0 first) and whether it has a line: the
    principal axis of its points, between the extreme projections of its points that are not
    strays. Endpoint 0 is the lower along the direction, which points towards +x (+y along y)."""
    count = len(rows.counts)
    if count == 0:
        return np.zeros((0, 2, 2)), np.zeros(0, dtype=bool)
    # Each row is fitted on its own, so whole rows are fitted a block at a time: the dozens of
    # passes over a block's points stay in cache, where passes over every point would not.
    cuts = np.unique(np.r_[np.searchsorted(rows.starts, np.arange(0, len(rows.order), FITTED_POINTS)), count])
    fitted = [fit_block(block_of(rows, first, stop), xy, first) for first, stop in zip(cuts[:-1].tolist(), cuts[1:].tolist())]
    return np.concatenate([ends for ends, _ in fitted]), np.concatenate([has_line for _, has_line in fitted])


def block_of(rows: CropRows, first: int, stop: int) -> CropRows:
    """Crop rows `first` to `stop` (not included) of `rows`, their starts from their own first
    point."""
    start = int(rows.starts[first])
    end = int(rows.starts[stop]) if stop < len(rows.starts) else len(rows.order)
    return CropRows(rows.keys[first:stop], rows.order[start:end], rows.starts[first:stop] - start, rows.counts[first:stop])


def fit_block(rows: CropRows, xy: np.ndarray, first: int) -> tuple[np.ndarray, np.ndarray]:
    """fit_lines of the block of crop rows `rows`, whose first is crop row `first` of them all."""
    grouped = xy[rows.order]
    usable = np.isfinite(grouped).all(axis=1)
    grouped[~usable] = 0.0  # weighted out below; 0 keeps the sums finite
    row = rows.of_point
    has_line = spread_out(grouped, usable, rows.starts)

    def where_spread(candidate: np.ndarray) -> np.ndarray:
        # Points are set aside only where enough of the row remains to fit a line.
        return np.where(spread_out(grouped, candidate, rows.starts)[row], candidate, usable)

    # A far stray drags a row's mean and turns its axis: the first line is fitted to the points
    # near the row's median point, then the strays are told by their distance from that line.
    middle = np.column_stack([row_median(grouped[:, axis], usable, row, rows.starts, first) for axis in (0, 1)])
    distance = np.hypot(*(grouped - middle[row]).T)
    near = distance <= NEAR_MIDDLE_MEDIANS * row_median(distance, usable, row, rows.starts, first)[row]
    inlier = where_spread(usable & near)
    for fit in range(FITS):
        centre, direction = principal_axes(grouped, inlier, row, rows.starts)
        if fit == FITS - 1:
            break
        sideways = np.abs(cross(direction[row], grouped - centre[row]))
        spread = STRAY_DEVIATIONS * DEVIATIONS_PER_MEDIAN * row_median(sideways, usable, row, rows.starts, first)
        # Points exactly on the line leave only rounding: never count that as spread.
        limit = np.maximum(spread, 1e-9 * distance_scale(distance, usable, rows.starts))
        inlier = where_spread(usable & (sideways <= limit[row]))
    along = np.einsum("ij,ij->i", grouped - centre[row], direction[row])
    low = np.minimum.reduceat(np.where(inlier, along, np.inf), rows.starts)
    high = np.maximum.reduceat(np.where(inlier, along, -np.inf), rows.starts)
    has_line &= high > low
    ends = centre[:, None, :] + np.stack([low, high], axis=1)[:, :, None] * direction[:, None, :]
    ends[~has_line] = np.nan
    return ends, has_line


def spread_out(xy: np.ndarray, mask: np.ndarray, starts: np.ndarray) -> np.ndarray:
    """Per crop row, whether the masked points hold at least 2 distinct points."""
    low = np.minimum.reduceat(np.where(mask[:, None], xy, np.inf), starts)
    high = np.maximum.reduceat(np.where(mask[:, None], xy, -np.inf), starts)
    return (high > low).any(axis=1)


def principal_axes(
    xy: np.ndarray, mask: np.ndarray, row: np.ndarray, starts: np.ndarray
) -> tuple[np.ndarray, np.ndarray]:
    """Per crop row, the centre and unit direction of the total-least-squares line of its masked
    points."""
    weight = mask.astype(np.float64)
    centre = centres(xy, mask, starts)
    with np.errstate(invalid="ignore", divide="ignore"):
        # Sums about the centre, not of squares: at UTM scale the latter cancel to nothing.
        offset = (xy - centre[row]) * weight[:, None]
        sxx = np.add.reduceat(offset[:, 0] * offset[:, 0], starts)
        syy = np.add.reduceat(offset[:, 1] * offset[:, 1], starts)
        sxy = np.add.reduceat(offset[:, 0] * offset[:, 1], starts)
        angle = 0.5 * np.arctan2(2.0 * sxy, sxx - syy)  # in (-pi/2, pi/2]: cos >= 0, towards +x
    return centre, np.column_stack([np.cos(angle), np.sin(angle)])


def centres(xy: np.ndarray, mask: np.ndarray, starts: np.ndarray) -> np.ndarray:
    """Per crop row, the mean of its masked points (NaN for a row without one)."""
    weight = mask.astype(np.float64)
    with np.errstate(invalid="ignore", divide="ignore"):
        centre: np.ndarray = np.add.reduceat(xy * weight[:, None], starts) / np.add.reduceat(weight, starts)[:, None]
    return centre


def row_median(values: np.ndarray, mask: np.ndarray, row: np.ndarray, starts: np.ndarray, first: int) -> np.ndarray:
    """Per crop row, the (lower) median of its masked values (finite ones); crop row 0 of `row`
    and `starts` is crop row `first` of the field, whose number keys its values as if all were
    keyed at once."""
    with np.errstate(invalid="ignore"):
        low = np.minimum.reduceat(np.where(mask, values, np.inf), starts)
        above = np.where(mask, values - low[row], 0.0)
    top = np.maximum.reduceat(above, starts)
    scale = np.where(top > 0, 2 * top, 1.0)
    # Sorting these finds every row's median: each row's values, as fractions of its scale above its
    # lowest, lie in [row, row + 0.5], and its points left out sort after them, at row + 0.75.
    keyed = (row + first) + np.where(mask, above / scale[row], 0.75)
    sort_rows(keyed, starts)
    masked = np.add.reduceat(mask.astype(np.int64), starts)
    fraction = keyed[starts + np.maximum(masked - 1, 0) // 2] - np.arange(first, first + len(starts))
    median: np.ndarray = low + fraction * scale
    return median


def sort_rows(keyed: np.ndarray, starts: np.ndarray) -> None:
    """Sorts `keyed`, whose rows' values (from `starts`) each lie below the next row's, as one
    sort would: a few rows at a time, which stay in cache where one sort of all would not."""
    count = len(keyed)
    width = count // len(starts)
    if width * len(starts) == count and (np.diff(starts) == width).all():
        keyed.reshape(-1, width).sort(axis=1)  # rows of one length: one sort per row in place
        return
    cuts = np.unique(np.r_[starts[np.searchsorted(starts, np.arange(0, count, ROWS_SORTED_POINTS))], count])
    for start, stop in zip(cuts[:-1].tolist(), cuts[1:].tolist()):
        keyed[start:stop].sort()


def distance_scale(distance: np.ndarray, mask: np.ndarray, starts: np.ndarray) -> np.ndarray:
    return np.maximum.reduceat(np.where(mask, distance, 0.0), starts)


def fitted_information(keys: np.ndarray, ends: np.ndarray) -> np.ndarray:
    information = np.zeros((len(keys), INFORMATION_COLUMNS))
    information[:, INFORMATION_KEYS] = keys
    information[:, ENDPOINTS] = ends.reshape(-1, 4)
    information[:, ENDPOINTS.stop :] = ends.mean(axis=1)  # the middle never wins the merge's far-end search
    return information


def given_information(
    keys: np.ndarray, fitted: np.ndarray, fitted_line: np.ndarray, table: np.ndarray, complaints: list[str],
    names: Names,
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The records of a given row_information `table` (its keys as the merge takes them) for the
    crop rows it has (the first one of each, found as the merge finds a row's own record), the
    fitted ones for the rest; whether each row has a line, and whether its record was given."""
    if table.shape[1] < INFORMATION_COLUMNS:
        raise FieldError(f"row_information: {table.shape[1]} columns; {INFORMATION_COLUMNS} are needed")
    table = table[:, :INFORMATION_COLUMNS]
    record = first_match(keys, converted(table[:, INFORMATION_KEYS]))
    found = record >= 0
    information = fitted.copy()
    information[found] = table[record[found]]
    information[:, INFORMATION_KEYS] = keys  # as the neighbour slots name them
    ends = information[:, ENDPOINTS].reshape(-1, 2, 2)
    has_line = np.where(found, np.isfinite(ends).all(axis=(1, 2)) & (ends[:, 0] != ends[:, 1]).any(axis=1), fitted_line)
    missing = np.flatnonzero(~found)
    if missing.size:
        complaints.append(
            f"{missing.size:,} crop rows have no record in row_information and were fitted to their points: "
            f"{names(keys, missing)}"
        )
    lineless = np.flatnonzero(found & ~has_line)
    if lineless.size:
        complaints.append(
            f"{lineless.size:,} crop rows have no line in row_information (an end that is not a number, "
            f"or both ends in one place), so no neighbours: {names(keys, lineless)}"
        )
    return information, has_line, found


def connected_table(keys: np.ndarray, pairs: np.ndarray, gaps: np.ndarray) -> np.ndarray:
    """One record per crop row, numbered in column 0, its neighbours packed from slot 0."""
    connected = np.full((len(keys), CONNECTED_COLUMNS), np.nan)
    connected[:, 0] = np.arange(len(keys))
    connected[:, OWN_KEYS] = keys
    source, target = np.r_[pairs[:, 0], pairs[:, 1]], np.r_[pairs[:, 1], pairs[:, 0]]
    slot = neighbour_rank(source, target, np.r_[gaps, gaps])
    for place in range(SLOTS):
        linked = slot == place
        connected[np.ix_(source[linked], slot_columns(place))] = keys[target[linked]]
    return connected


def under_linked_complaint(
    names: Names, keys: np.ndarray, pairs: np.ndarray, distances: np.ndarray, max_gap: float
) -> str:
    order = np.argsort(-distances, kind="stable")
    named = ", ".join(
        f"{names(keys, [first])} and {names(keys, [second])} {distance:.3g} apart"
        for (first, second), distance in zip(pairs[order][:NAMED_ROWS], distances[order][:NAMED_ROWS])
    )
    more = ", ..." if len(pairs) > NAMED_ROWS else ""
    return (
        f"{len(np.unique(pairs)):,} crop rows have an end without a neighbour, though a row in line with it "
        f"lies beyond max_gap ({max_gap:g}) but within {NEARBY_GAPS:g} times it, so the field looks "
        f"under-linked: {named}{more}; a max_gap of {rounded_up(distances.max()):g} would link them"
    )


def rounded_up(value: float) -> float:
    """`value` rounded up to three significant digits."""
    scale = 10.0 ** (2 - math.floor(math.log10(value)))
    return math.ceil(value * scale) / scale


def row_names(keys: np.ndarray, rows: Any, key_text: Callable[[float, float], str] = pair_text) -> str:
    """The first few of crop rows `rows`, by their keys as the merge takes them, `keys`."""
    rows = np.asarray(rows)
    names = ", ".join(key_text(float(keys[row, 0]), float(keys[row, 1])) for row in rows[:NAMED_ROWS])
    return names + (", ..." if len(rows) > NAMED_ROWS else "")
