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

The survivors are taken as copies of the points, not as row numbers, which a merge that is one
call of the module on the field's arrays does not have: what it dropped is the points less the
survivors, told apart by counting both by place along their rows.
"""

from __future__ import annotations

import math
from collections.abc import Iterator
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
BLOCK_POINTS = 1 << 14
# Points counted per record at a time, and zone points measured at a time.
COUNTED_POINTS = 1 << 20
MEASURED_POINTS = 1 << 18
# At most this many stretches of each row end, in which the points and the survivors are counted
# to find the deepest dropped point (about eight points of a row end in each, where fewer).
DEPTH_BUCKETS = 64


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
    record, slots, own_row, neighbour_row = (np.concatenate(part) for part in zip(*parts))
    order = np.lexsort([slots, record])
    return record[order], slots[order], own_row[order], neighbour_row[order]


def facing_ends(ends: np.ndarray, own: np.ndarray, neighbour: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Per junction, which end (0 or 1) of each row faces the other: the closest pair of ends."""
    first, second = ends[own], ends[neighbour]
    distance = np.stack([np.hypot(*(first[:, i] - second[:, j]).T) for i in (0, 1) for j in (0, 1)], axis=1)
    best = np.argmin(np.where(np.isnan(distance), np.inf, distance), axis=1)
    return best // 2, best % 2


@dataclass(frozen=True)
class PointSet:
    """Points to place on their crop rows: x and y as the merge reads them (NaN where a narrow table
    lacks them), and the record whose crop row each belongs to (-1 for none)."""

    x: np.ndarray
    y: np.ndarray
    record: np.ndarray

    @classmethod
    def of(cls, points: np.ndarray, record: np.ndarray) -> PointSet:
        """From the columns the merge reads (keys, then x and y where the table has them)."""
        if points.shape[1] < 4:
            nowhere = np.full(len(points), np.nan)
            return cls(nowhere, nowhere, record)
        return cls(points[:, 2], points[:, 3], record)

    def __len__(self) -> int:
        return len(self.record)


def measure_junctions(
    connected: np.ndarray, information: np.ndarray, points: PointSet, survivors: PointSet
) -> Junctions:
    """The junctions of a field that merged, and what its merge kept at each: `points` are the
    field's points, `survivors` those its merge kept, each kept point once (copies of the points,
    so that a merge that returns no row numbers can be measured: what was dropped is told by how
    many of each place along a row the two sets hold)."""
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
        placer = PointPlacer(ends, joined, record_row, points.record)
        every, kept = placer.zones(points, survivors, [own_side, neighbour_side],
                                   [ends[neighbour, neighbour_end], ends[own, own_end]])
        direction = placer.unit[own[first]]
        measured = zone_lengths(every, kept, place, direction, own_side[first], neighbour_side[first])
    both_kept, lost, span = (values[pair] for values in measured)
    unmeasurable = ~((placer.length[own] > 0) & (placer.length[neighbour] > 0))
    both_kept[unmeasurable] = lost[unmeasurable] = np.nan
    return Junctions(record, slot, rows, place[pair], direction[pair], span, both_kept, lost, placer.plant_spacing)


# The points of the junctions' zones: x, y and the key of the row end that each belongs to.
Zone = tuple[np.ndarray, np.ndarray, np.ndarray]


class PointPlacer:
    """Places a field's points on their crop rows: which end of its row each belongs to and how
    deep into the row from that end it lies (negative past the end). Rows are row_information
    records; a row joined at both ends shares its points out at its middle, a row joined at one
    end gives that end all of them. A row end is keyed 2 x row + end."""

    def __init__(self, ends: np.ndarray, joined: np.ndarray, record_row: np.ndarray, point_record: np.ndarray) -> None:
        axis = ends[:, 1] - ends[:, 0]
        self.length = np.hypot(axis[:, 0], axis[:, 1])
        with np.errstate(all="ignore"):
            self.unit = axis / self.length[:, None]
        split = np.where(joined[:, 0] & joined[:, 1], self.length / 2, np.where(joined[:, 1], -np.inf, np.inf))
        offset = np.einsum("ij,ij->i", ends[:, 0], self.unit)  # endpoint 0, along the row
        self.ends = ends
        # Per record (a row each), what placing its points takes; one more, NaN, stands for the
        # points of no record (-1), which lie nowhere.
        self.record_row = np.append(record_row, -1)
        geometry = np.column_stack([self.unit, offset, split, self.length])
        self.geometry = np.vstack([geometry, np.full(geometry.shape[1], np.nan)])[self.record_row]
        points_per_row = np.zeros(len(ends), dtype=np.int64)
        has_row = record_row >= 0
        for start in range(0, len(point_record), COUNTED_POINTS):
            per_record = np.bincount(point_record[start : start + COUNTED_POINTS] + 1, minlength=len(record_row) + 1)
            points_per_row += np.bincount(record_row[has_row], per_record[1:][has_row], len(ends)).astype(np.int64)
        with np.errstate(all="ignore"):
            self.spacing = self.length / np.maximum(points_per_row - 1, 1)
        spaced = self.spacing[(points_per_row > 1) & np.isfinite(self.spacing)]
        self.plant_spacing = float(np.median(spaced)) if len(spaced) else np.nan

    def placed(
        self, points: PointSet, per_end: np.ndarray
    ) -> Iterator[tuple[slice, np.ndarray, np.ndarray, np.ndarray, list[np.ndarray]]]:
        """A block of points at a time (its arrays stay in the caches): the block, each point's
        record, whether it belongs to endpoint 1, how deep into its row it lies from its end, and
        each column of `per_end` (values per row end) at its end. One take of a table's rows per
        block finds what each point's record needs, several times faster than a gather per
        column."""
        columns = per_end.shape[1]
        by_end = per_end.reshape(-1, 2 * columns)[self.record_row]
        by_end[self.record_row < 0] = np.nan
        # Per record: its geometry, then the columns at endpoint 0, then at endpoint 1.
        table = np.column_stack([self.geometry, by_end])
        first = self.geometry.shape[1]
        for start in range(0, len(points), BLOCK_POINTS):
            block = slice(start, start + BLOCK_POINTS)
            record = points.record[block]
            row = np.take(table, record, axis=0)
            along = points.x[block] * row[:, 0] + points.y[block] * row[:, 1] - row[:, 2]
            at_end_1 = along >= row[:, 3]
            depth = np.where(at_end_1, row[:, 4] - along, along)
            values = [np.where(at_end_1, row[:, first + columns + i], row[:, first + i]) for i in range(columns)]
            yield block, record, at_end_1, depth, values

    def zones(
        self, points: PointSet, survivors: PointSet, sides: list[np.ndarray], facing: list[np.ndarray]
    ) -> tuple[Zone, Zone]:
        """The points and the survivors of each junction's zone, from the end of each of its rows
        (`sides`, row end keys) as deep into the row as the other row's end that faces it
        (`facing`) and the row's points that the merge dropped reach, and a margin of the row's
        point spacings more. Ends of no junction have no zone.

        Where no point was dropped deeper than the facing end, the points and the survivors that
        lie deeper are as many: one pass over each set finds the zones then. Else the deepest
        dropped points are found first, and the zones again."""
        used = np.zeros(2 * len(self.ends), dtype=bool)
        used[sides[0]] = used[sides[1]] = True
        # How deep each end's zone reaches whatever was dropped; an end of no junction needs none.
        reached = np.where(used, 0.0, np.inf)
        for side, end in zip(sides, facing):
            row = side // 2
            along = np.einsum("ij,ij->i", end - self.ends[row, 0], self.unit[row])
            np.fmax.at(reached, side, np.where(side % 2 == 1, self.length[row] - along, along))
        every, kept, deeper = self.zones_within(points, survivors, np.where(used, reached, -np.inf), reached)
        if deeper:
            depth = np.fmax(reached, self.deepest_dropped(points, survivors, reached))
            every, kept, _ = self.zones_within(points, survivors, np.where(used, depth, -np.inf), reached)
        return every, kept

    def zones_within(
        self, points: PointSet, survivors: PointSet, depth: np.ndarray, reached: np.ndarray
    ) -> tuple[Zone, Zone, int]:
        """The zones of both sets, each of its row ends' `depth` and the margin deep; and how many
        more points than survivors lie deeper than `reached` (both per row end)."""
        reach = depth + MARGIN_SPACINGS * np.repeat(self.spacing, 2)
        per_end = np.column_stack([reach, reached])
        zones: list[Zone] = []
        deeper = 0
        for part, sign in ((points, 1), (survivors, -1)):
            x, y, key = [np.zeros(0)], [np.zeros(0)], [np.zeros(0, dtype=np.int32)]
            for block, record, at_end_1, depths, (end_reach, end_reached) in self.placed(part, per_end):
                inside = np.flatnonzero(depths <= end_reach)
                x.append(part.x[block][inside])
                y.append(part.y[block][inside])
                key.append((2 * self.record_row[record[inside]] + at_end_1[inside]).astype(np.int32))
                deeper += sign * int(np.count_nonzero(depths > end_reached))
            zones.append((np.concatenate(x), np.concatenate(y), np.concatenate(key)))
        return zones[0], zones[1], deeper

    def deepest_dropped(self, points: PointSet, survivors: PointSet, reached: np.ndarray) -> np.ndarray:
        """Per row end, the depth of the deepest of its points that the merge dropped, of those
        deeper than `reached` (NaN where it dropped none), from how many points of each depth the
        two sets hold: first per stretch of each row end beyond that depth (up to DEPTH_BUCKETS
        of them), which finds the deepest stretch that lost points, then per depth within that
        stretch alone."""
        keys = 2 * len(self.ends)
        buckets = int(np.clip(len(points) // (8 * keys + 1), 1, DEPTH_BUCKETS))
        span = np.repeat(self.length, 2) - reached
        with np.errstate(all="ignore"):
            scale = np.where((span > 0) & np.isfinite(span), buckets / span, 0.0)
        per_end = np.column_stack([reached, scale])

        def bucketed(part: PointSet) -> Iterator[tuple[np.ndarray, np.ndarray, np.ndarray]]:
            """Per block, the row end keys, depths and buckets of the points deeper than `reached`
            (a point at infinity in the last bucket, one no place along a row in none)."""
            for _, record, at_end_1, depth, (end_reached, end_scale) in self.placed(part, per_end):
                deeper = np.flatnonzero(depth > end_reached)
                depth = depth[deeper]
                bucket = np.floor((depth - end_reached[deeper]) * end_scale[deeper])
                key = 2 * self.record_row[record[deeper]] + at_end_1[deeper]
                yield key, depth, np.clip(np.nan_to_num(bucket, nan=0.0), 0, buckets - 1).astype(np.intp)

        lost_per_bucket = np.zeros(keys * buckets, dtype=np.int64)
        for part, sign in ((points, 1), (survivors, -1)):
            for key, _, bucket in bucketed(part):
                np.add.at(lost_per_bucket, key * buckets + bucket, sign)
        if (lost_per_bucket < 0).any():
            raise RuntimeError("the merge's survivors hold points that the field does not")
        lost = lost_per_bucket.reshape(keys, buckets) > 0
        deepest_bucket = np.where(lost.any(axis=1), buckets - 1 - np.argmax(lost[:, ::-1], axis=1), -1)
        none = np.zeros(0, dtype=np.intp)
        found = [(none, np.zeros(0), none)]
        for part, sign in ((points, 1), (survivors, -1)):
            for key, depth, bucket in bucketed(part):
                there = np.flatnonzero(bucket == deepest_bucket[key])
                found.append((key[there], depth[there], np.full(len(there), sign)))
        at_key, at_depth, signs = (np.concatenate(column) for column in zip(*found))
        # Within a stretch, a depth that the points hold more often than the survivors is that of
        # a dropped point.
        order = np.lexsort([at_depth, at_key])
        at_key, at_depth, signs = at_key[order], at_depth[order], signs[order]
        deepest = np.full(keys, np.nan)
        if len(at_key):
            starts = np.flatnonzero(np.r_[True, (at_key[1:] != at_key[:-1]) | (at_depth[1:] != at_depth[:-1])])
            dropped = starts[np.add.reduceat(signs, starts) > 0]
            np.fmax.at(deepest, at_key[dropped], at_depth[dropped])
        return deepest


def zone_lengths(
    every: Zone, kept: Zone, place: np.ndarray, direction: np.ndarray, own_side: np.ndarray, other_side: np.ndarray
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Per pair of row ends that meet (`own_side` and `other_side`): both_kept and lost over their
    zones' points (`every`) and survivors (`kept`), along `direction` from `place`, and the span
    of those points there (NaN for none).

    All are placed on one grid far finer than any spacing of points, and sorted as whole numbers:
    by pair, then along it, then by side and whether kept. Whole numbers up to 2**52 convert from
    float64 exactly, and a step that is a power of two divides exactly. The pairs are measured a
    batch at a time, of about MEASURED_POINTS points each, so that what measuring holds stays
    that small."""
    count = len(own_side)
    on_pairs = PairPlaces(own_side, other_side, place, direction, max(every[2].max(initial=0), kept[2].max(initial=0)))
    low, high = np.inf, -np.inf
    for zone in (every, kept):
        for along, _, _ in on_pairs(zone):
            if len(along):
                low, high = min(low, float(along.min())), max(high, float(along.max()))
    both_kept, lost, span = np.zeros(count), np.zeros(count), np.full((count, 2), np.nan)
    if low > high:
        return both_kept, lost, span
    place_bits = min(61 - max(count.bit_length(), 1), 52)
    step = math.ldexp(1.0, math.frexp((high - low) / (2**place_bits - 1))[1]) if high > low else 1.0

    batches = min(max(1, (len(every[2]) + len(kept[2])) // MEASURED_POINTS), count, 1 << 16)
    per_batch = -(-count // batches)
    keyed: list[list[np.ndarray]] = [[] for _ in range(batches)]
    for is_kept, zone in enumerate((every, kept)):
        for along, pair, own in on_pairs(zone):
            grid = np.minimum(np.floor((along - low) / step), 2**place_bits - 1).astype(np.int64)
            values = (pair.astype(np.int64) << (place_bits + 2)) | (grid << 2) | (own.astype(np.int64) << 1) | is_kept
            batch = (pair // per_batch).astype(np.uint16)
            order = np.argsort(batch, kind="stable")
            bounds = np.r_[0, np.cumsum(np.bincount(batch, minlength=batches))]
            for number, part in enumerate(keyed):
                part.append(values[order[bounds[number] : bounds[number + 1]]])
    for number in range(batches):
        ordered = np.concatenate(keyed[number])
        keyed[number] = []
        ordered.sort()
        mine = slice(number * per_batch, (number + 1) * per_batch)
        both_kept[mine], lost[mine], span[mine] = (
            values[mine] for values in batch_lengths(ordered, count, place_bits)
        )
    return both_kept * step, lost * step, low + step * span


class PairPlaces:
    """Zone points placed along the pairs of row ends they take part in, a slice of them at a
    time: each point joins every pair that its row end takes part in."""

    def __init__(
        self, own_side: np.ndarray, other_side: np.ndarray, place: np.ndarray, direction: np.ndarray, last_key: int
    ) -> None:
        count = len(own_side)
        side_key = np.concatenate([own_side, other_side])
        order = np.argsort(side_key, kind="stable")
        self.side_pair = np.tile(np.arange(count), 2)[order]
        self.side_own = np.repeat([True, False], count)[order]
        self.per_key = np.bincount(side_key, minlength=int(last_key) + 1)
        self.first_of_key = np.cumsum(self.per_key) - self.per_key
        self.direction = direction
        self.origin = np.einsum("ij,ij->i", place, direction)

    def __call__(self, zone: Zone) -> Iterator[tuple[np.ndarray, np.ndarray, np.ndarray]]:
        """Per slice: each placed point's place along its pair's line from the pair's place, the
        pair, and whether the point is of the pair's own side."""
        x, y, key = zone
        for start in range(0, len(key), MEASURED_POINTS):
            chunk = slice(start, start + MEASURED_POINTS)
            many = self.per_key[key[chunk]]
            if (many == 1).all():  # as where no row end meets two rows
                side, chunk_x, chunk_y = self.first_of_key[key[chunk]], x[chunk], y[chunk]
            else:
                side = np.repeat(self.first_of_key[key[chunk]] - np.cumsum(many) + many, many) + np.arange(many.sum())
                chunk_x, chunk_y = np.repeat(x[chunk], many), np.repeat(y[chunk], many)
            pair = self.side_pair[side]
            along = chunk_x * self.direction[pair, 0] + chunk_y * self.direction[pair, 1] - self.origin[pair]
            placed = np.flatnonzero(np.isfinite(along))
            yield along[placed], pair[placed], self.side_own[side[placed]]


def batch_lengths(ordered: np.ndarray, count: int, place_bits: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """From the sorted whole numbers of some pairs' points and survivors: per pair (of `count`),
    both_kept and lost in steps of the grid, and the first and last of its points' places."""
    pair = ordered >> (place_bits + 2)
    grid = (ordered >> 2) & ((1 << place_bits) - 1)
    is_kept, own = (ordered & 1).astype(bool), (ordered & 2).astype(bool)
    # The points and the survivors are measured apart: the survivors are copies of some points.
    every_runs = Runs(pair[~is_kept], grid[~is_kept], count)
    kept_runs = Runs(pair[is_kept], grid[is_kept], count)
    # The longest stretch without a kept point, its ends included; all of it where none was kept.
    longest = np.fmax.reduce([kept_runs.longest, kept_runs.first - every_runs.first, every_runs.last - kept_runs.last])
    longest = np.where(np.isnan(kept_runs.first), every_runs.last - every_runs.first, longest)
    lost = np.nan_to_num(longest - every_runs.longest)
    own_kept = Runs(pair[is_kept & own], grid[is_kept & own], count, steps=False)
    other_kept = Runs(pair[is_kept & ~own], grid[is_kept & ~own], count, steps=False)
    overlap = np.minimum(own_kept.last, other_kept.last) - np.maximum(own_kept.first, other_kept.first)
    both_kept = np.where(overlap > 0, overlap, 0.0)
    return both_kept, lost, np.column_stack([every_runs.first, every_runs.last])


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
