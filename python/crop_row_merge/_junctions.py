"""Junctions, each the place where a record's crop row meets the neighbour one of its slots names,
and the two lengths that tell from one merge's survivors whether the merge was sound there: the
stretch that both rows kept (counted twice) and the longest stretch that neither kept (lost).

Lengths are in the units of x and y, measured along the record's own crop row (from endpoint 0 to
endpoint 1 of its row_information record). Each crop row's points are shared out among its ends:
a row joined at both ends splits at its middle, a row joined at one end gives that end all its
points. A junction is measured over its zone, the points of its two rows that belong to the ends
that face each other and lie within reach of them: as deep into each row as that row's dropped
points of that end go, or the other row's facing end lies, and a few point spacings more. So the
lengths take only the points near each junction, and a trim that drops a row's points far from
the junction widens the zone to hold them.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

from ._keys import ENDPOINTS, INFORMATION_KEYS, SLOTS, first_match, record_rows, slot_columns

# A zone reaches this many of its row's point spacings past what it must hold, so that it ends
# among points that were kept where the merge is sound.
MARGIN_SPACINGS = 3
# By default a field is warned of when a junction lost more than this many plant spacings. Points
# scattered at random along their rows leave stretches of up to five spacings that neither row
# kept at sound junctions of a field of ten million points (where one row has a gap of its own
# and the other row's points there were dropped); a trim at the wrong end loses half rows.
LOST_SPACINGS = 10
# Points taken at a time when each is placed on its row: the block's arrays stay in the caches.
BLOCK_POINTS = 1 << 16


@dataclass(frozen=True)
class Junctions:
    """Every junction of a field, one per neighbour slot that a record reads, in record and slot
    order, and what one merge of the field kept there."""

    record: np.ndarray
    slot: np.ndarray
    rows: np.ndarray  # (junctions, 2): the row_information records of the crop row and its neighbour
    place: np.ndarray  # (junctions, 2): x and y midway between the two rows' facing ends
    direction: np.ndarray  # (junctions, 2): the unit vector along which the lengths are measured
    span: np.ndarray  # (junctions, 2): from where to where, along it from `place`, its points lie
    both_kept: np.ndarray  # the overlap of the extents of the two rows' kept points
    lost: np.ndarray  # the longest stretch without a kept point, less the longest without a point
    plant_spacing: float  # the median over crop rows of their length over their points less one

    def __len__(self) -> int:
        return len(self.record)

    def worst(self) -> tuple[float | None, float | None]:
        """The field's worst junction: the largest both_kept and the largest lost."""
        return largest(self.both_kept), largest(self.lost)


def largest(lengths: np.ndarray) -> float | None:
    """The largest of some junctions' lengths; None where none could be measured."""
    return float(np.nanmax(lengths)) if np.isfinite(lengths).any() else None


def junction_slots(connected: np.ndarray, information: np.ndarray, own: np.ndarray) -> tuple[np.ndarray, ...]:
    """Per junction, in record and slot order: the record, the slot, and the row_information
    records of its crop row (`own`, per record) and of the neighbour, found as the merge finds it
    (by exact keys); slots whose rows cannot be found are left out."""
    empty = np.zeros(0, dtype=np.intp)
    if information.shape[1] <= max(INFORMATION_KEYS) or connected.shape[1] <= slot_columns(0)[1] or not len(information):
        return empty, empty, empty, empty
    keys = information[:, INFORMATION_KEYS]
    numbered = np.flatnonzero(~np.isnan(keys).any(axis=1))  # NaN matches nothing
    open_list = np.ones(len(connected), dtype=bool)
    parts = []
    for slot in range(SLOTS):
        columns = slot_columns(slot)
        if columns[1] >= connected.shape[1]:
            break
        open_list &= ~np.isnan(connected[:, columns[0]])
        records = np.flatnonzero(open_list & (own >= 0))
        found = first_match(connected[records][:, columns], keys[numbered])
        hit = found >= 0
        parts.append((records[hit], np.full(hit.sum(), slot), own[records[hit]], numbered[found[hit]]))
    record, slot, own_row, neighbour_row = (np.concatenate(part) for part in zip(*parts))
    order = np.lexsort((slot, record))
    return record[order], slot[order], own_row[order], neighbour_row[order]


def facing_ends(ends: np.ndarray, own: np.ndarray, neighbour: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Per junction, which end (0 or 1) of each row faces the other: the closest pair of ends."""
    first, second = ends[own], ends[neighbour]
    distance = np.stack([np.hypot(*(first[:, i] - second[:, j]).T) for i in (0, 1) for j in (0, 1)], axis=1)
    best = np.argmin(np.where(np.isnan(distance), np.inf, distance), axis=1)
    return best // 2, best % 2


def measure_junctions(
    connected: np.ndarray,
    information: np.ndarray,
    read_points: np.ndarray,
    point_record: np.ndarray,
    kept: np.ndarray,
) -> Junctions:
    """The junctions of a field that merged, and what its merge kept at each: `read_points` are the
    points' keys, x and y, `point_record` each point's record (-1 for none) and `kept` whether the
    merge's result holds it."""
    record_row = record_rows(connected, information)
    record, slot, own, neighbour = junction_slots(connected, information, record_row)
    count = len(record)
    rows = np.column_stack([own, neighbour])
    if count == 0 or information.shape[1] < ENDPOINTS.stop:
        nothing, flat = np.zeros((count, 2)), np.zeros(count)
        return Junctions(record, slot, rows, nothing, nothing, nothing, flat, flat, np.nan)
    ends = information[:, ENDPOINTS].reshape(-1, 2, 2)
    own_end, neighbour_end = facing_ends(ends, own, neighbour)
    joined = np.zeros((len(information), 2), dtype=bool)
    joined[own, own_end] = True
    joined[neighbour, neighbour_end] = True
    own_side, neighbour_side = 2 * own + own_end, 2 * neighbour + neighbour_end
    # The two records of a pair of rows that name each other meet at one place: it is measured
    # once, along the crop row of the first of them, for both.
    sides = np.sort(np.column_stack([own_side, neighbour_side]), axis=1)
    _, first, pair = np.unique(sides[:, 0] * (2 * len(ends) + 2) + sides[:, 1], return_index=True, return_inverse=True)
    place = ((ends[own, own_end] + ends[neighbour, neighbour_end]) / 2)[first]
    # A point at infinity has no place along a row (infinity times 0 is NaN): no zone holds it.
    with np.errstate(invalid="ignore"):
        placer = PointPlacer(ends, joined, record_row, point_record, read_points[:, 2:4])
        reach = placer.reach(kept, [own_side, neighbour_side], [ends[neighbour, neighbour_end], ends[own, own_end]])
        zone, zone_key = placer.within(reach)
        direction = placer.unit[own[first]]
        measured = zone_lengths(zone, zone_key, placer.xy, kept, place, direction, own_side[first], neighbour_side[first])
    both_kept, lost, span = (values[pair] for values in measured)
    unmeasurable = ~((placer.length[own] > 0) & (placer.length[neighbour] > 0))
    both_kept[unmeasurable] = lost[unmeasurable] = np.nan
    return Junctions(record, slot, rows, place[pair], direction[pair], span, both_kept, lost, placer.plant_spacing)


class PointPlacer:
    """Places a field's points on their crop rows: which end of its row each belongs to (as the
    row end's key, 2 x row + end) and how deep into the row from that end it lies (negative past
    the end). Rows are row_information records; a row joined at both ends shares its points out
    at its middle, a row joined at one end gives that end all of them."""

    def __init__(
        self, ends: np.ndarray, joined: np.ndarray, record_row: np.ndarray, point_record: np.ndarray, xy: np.ndarray
    ) -> None:
        self.xy = xy
        self.point_record = point_record
        axis = ends[:, 1] - ends[:, 0]
        self.length = np.hypot(axis[:, 0], axis[:, 1])
        with np.errstate(all="ignore"):
            self.unit = axis / self.length[:, None]
        split = np.where(joined[:, 0] & joined[:, 1], self.length / 2, np.where(joined[:, 1], -np.inf, np.inf))
        offset = np.einsum("ij,ij->i", ends[:, 0], self.unit)  # endpoint 0, along the row
        self.ends = ends
        # Per record, what placing its points takes, one column each (one NumPy gather per column
        # is several times faster than one of rows); one more entry, NaN, stands for the points of
        # no record (-1), which no zone holds.
        self.record_row = np.append(record_row, -1)
        self.unit_x, self.unit_y, self.offset, self.split, self.row_length = (
            np.append(np.append(column, np.nan)[record_row], np.nan)
            for column in (self.unit[:, 0], self.unit[:, 1], offset, split, self.length)
        )
        points_per_record = np.bincount(point_record + 1, minlength=len(record_row) + 1)[1:]
        points_per_row = np.bincount(record_row[record_row >= 0], points_per_record[record_row >= 0], len(ends))
        with np.errstate(all="ignore"):
            self.spacing = self.length / np.maximum(points_per_row - 1, 1)
        spaced = self.spacing[(points_per_row > 1) & np.isfinite(self.spacing)]
        self.plant_spacing = float(np.median(spaced)) if len(spaced) else np.nan

    def place(self, points: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """The row end each of `points` belongs to (its key), and how deep into the row it lies."""
        record = self.point_record[points]
        along = self.along(points, record) - self.offset[record]
        at_end_1 = along >= self.split[record]
        return 2 * self.record_row[record] + at_end_1, np.where(at_end_1, self.row_length[record] - along, along)

    def along(self, points: np.ndarray | slice, record: np.ndarray) -> np.ndarray:
        """How far along its row each point lies, from the foot of (0, 0) on the row's line."""
        along: np.ndarray = self.xy[points, 0] * self.unit_x[record] + self.xy[points, 1] * self.unit_y[record]
        return along

    def reach(self, kept: np.ndarray, sides: list[np.ndarray], facing: list[np.ndarray]) -> np.ndarray:
        """Per row end, how deep into the row its zone reaches: as deep as the row's dropped points
        that belong to it, and the facing end of each row joined to it there, and a margin of the
        row's point spacings more. `sides` are the junctions' row ends, `facing` the other rows'
        ends that face them."""
        reach = np.zeros(2 * len(self.ends) + 2)
        dropped = np.flatnonzero((self.point_record >= 0) & ~kept)
        np.fmax.at(reach, *self.place(dropped))
        for side, end in zip(sides, facing):
            row = side // 2
            along = np.einsum("ij,ij->i", end - self.ends[row, 0], self.unit[row])
            np.fmax.at(reach, side, np.where(side % 2 == 1, self.length[row] - along, along))
        reach[:-2] += MARGIN_SPACINGS * np.repeat(self.spacing, 2)
        reach[-2:] = -np.inf
        return reach

    def within(self, reach: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """The points that lie within `reach` of the end they belong to, and those ends' keys; a
        block of points at a time, each test a bound along the row per record: up to the first
        for endpoint 0 (below the split, which belongs to endpoint 1), from the second for 1."""
        row = self.record_row[:-1]
        below_split = np.nextafter(self.split[:-1], -np.inf)
        end_0 = np.append(np.minimum(reach[2 * row], below_split) + self.offset[:-1], np.nan)
        end_1 = np.append(np.maximum(self.row_length[:-1] - reach[2 * row + 1], self.split[:-1]) + self.offset[:-1], np.nan)
        found, keys = [np.zeros(0, dtype=np.intp)], [np.zeros(0, dtype=np.intp)]
        for start in range(0, len(self.point_record), BLOCK_POINTS):
            block = slice(start, start + BLOCK_POINTS)
            record = self.point_record[block]
            along = self.along(block, record)
            at_end_1 = along >= end_1[record]
            inside = np.flatnonzero(at_end_1 | (along <= end_0[record]))
            found.append(inside + start)
            keys.append(2 * self.record_row[record[inside]] + at_end_1[inside])
        return np.concatenate(found), np.concatenate(keys)


def zone_lengths(
    zone: np.ndarray,
    zone_key: np.ndarray,
    xy: np.ndarray,
    kept: np.ndarray,
    place: np.ndarray,
    direction: np.ndarray,
    own_side: np.ndarray,
    other_side: np.ndarray,
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Per pair of row ends that meet (`own_side` and `other_side`): both_kept and lost over their
    zone points, along `direction` from `place`, and the span of those points there (NaN for
    none)."""
    count = len(own_side)
    # Each zone point joins every pair that its row end takes part in.
    side_key = np.concatenate([own_side, other_side])
    order = np.argsort(side_key, kind="stable")
    side_pair = np.tile(np.arange(count), 2)[order]
    side_own = np.repeat([True, False], count)[order]
    per_key = np.bincount(side_key, minlength=int(zone_key.max(initial=0)) + 1)
    first_of_key = np.cumsum(per_key) - per_key
    many = per_key[zone_key]
    side = np.repeat(first_of_key[zone_key] - np.cumsum(many) + many, many) + np.arange(many.sum())
    pair, own = side_pair[side], side_own[side]
    # Along the pair's direction from its place; a column at a time, as above, and each zone point
    # read once.
    origin = np.einsum("ij,ij->i", place, direction)
    x, y, is_kept = (np.repeat(values, many) for values in (xy[zone, 0], xy[zone, 1], kept[zone]))
    along = x * direction[:, 0][pair] + y * direction[:, 1][pair] - origin[pair]
    placed = np.isfinite(along)
    if not placed.all():
        along, pair, own, is_kept = along[placed], pair[placed], own[placed], is_kept[placed]
    if len(along) == 0:
        return np.zeros(count), np.zeros(count), np.full((count, 2), np.nan)

    # One sort of whole numbers orders them all: by pair, then along it on a grid far finer than
    # any spacing of points, then by side and whether kept. Whole numbers up to 2**52 convert
    # from float64 exactly, and a step that is a power of two divides exactly.
    low, width = along.min(), along.max() - along.min()
    place_bits = min(61 - max(count.bit_length(), 1), 52)
    step = math.ldexp(1.0, math.frexp(width / (2**place_bits - 1))[1]) if width > 0 else 1.0
    grid = np.minimum(np.floor((along - low) / step), 2**place_bits - 1).astype(np.int64)
    flags = (own.astype(np.int64) << 1) | is_kept
    ordered = np.sort((pair.astype(np.int64) << (place_bits + 2)) | (grid << 2) | flags)
    pair = ordered >> (place_bits + 2)
    grid = (ordered >> 2) & ((1 << place_bits) - 1)
    is_kept, own = (ordered & 1).astype(bool), (ordered & 2).astype(bool)

    every = Runs(pair, grid, count)
    kept_runs = Runs(pair[is_kept], grid[is_kept], count)
    # The longest stretch without a kept point, its ends included; all of it where none was kept.
    longest = np.fmax.reduce([kept_runs.longest, kept_runs.first - every.first, every.last - kept_runs.last])
    longest = np.where(np.isnan(kept_runs.first), every.last - every.first, longest)
    lost = np.nan_to_num(longest - every.longest) * step
    own_kept = Runs(pair[is_kept & own], grid[is_kept & own], count, steps=False)
    other_kept = Runs(pair[is_kept & ~own], grid[is_kept & ~own], count, steps=False)
    overlap = np.minimum(own_kept.last, other_kept.last) - np.maximum(own_kept.first, other_kept.first)
    both_kept = np.where(overlap > 0, overlap, 0.0) * step
    return both_kept, lost, low + step * np.column_stack([every.first, every.last])


class Runs:
    """Per group of `count`, over its values (sorted, in runs of one group each): the first and
    the last, and (with `steps`) the longest step between two consecutive ones; NaN where it has
    none."""

    def __init__(self, group: np.ndarray, values: np.ndarray, count: int, steps: bool = True) -> None:
        self.first, self.last, self.longest = (np.full(count, np.nan) for _ in range(3))
        if len(values) == 0:
            return
        starts = np.flatnonzero(np.r_[True, group[1:] != group[:-1]])
        which = group[starts]
        self.first[which] = values[starts]
        self.last[which] = values[np.r_[starts[1:], len(values)] - 1]
        if steps:
            self.longest[which] = longest_steps(values, starts)


def longest_steps(values: np.ndarray, starts: np.ndarray) -> np.ndarray:
    """The longest step between two consecutive values within each run that begins at `starts`."""
    steps = np.zeros(len(values), dtype=values.dtype)
    steps[1:] = np.diff(values)
    steps[starts] = 0
    longest: np.ndarray = np.maximum.reduceat(steps, starts)
    return longest
