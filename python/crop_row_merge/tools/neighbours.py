"""Which crop rows carry on one another's plant line, from their ends alone: two rows whose lines run
together and either overlap along their common line or leave a gap of at most `max_gap` are
neighbours; each row keeps its four nearest; and the rows that look under-linked, an end left
without a neighbour though a row of their line lies a little farther off."""

from __future__ import annotations

from dataclasses import dataclass, fields

import numpy as np

from .._extras import require
from .._keys import SLOTS, ranks_within

# A row end without a neighbour is under-linked when a row of its line lies within this many
# max_gap of it.
NEARBY_GAPS = 3.0


@dataclass(frozen=True)
class Facing:
    """Pairs of crop rows (first < second) whose lines run together: parallel within max_angle,
    with the closest pair of their ends facing each other along the line, each of those ends
    within max_offset of the other row's line. Per pair, which end of each row faces the other
    (0 or 1), how far apart the two ends lie, and whether they leave a gap between the rows
    (rather than overlap)."""

    first: np.ndarray
    second: np.ndarray
    first_end: np.ndarray
    second_end: np.ndarray
    distance: np.ndarray
    gap: np.ndarray

    def where(self, mask: np.ndarray) -> Facing:
        return Facing(*(getattr(self, field.name)[mask] for field in fields(self)))


@dataclass(frozen=True)
class Neighbours:
    """The neighbour pairs kept (pairs x 2 crop row numbers) and the distance between the facing
    ends of each; per crop row how many rows qualified; and the pairs of rows of one line left
    unlinked at ends that have no neighbour, with their distance (see `under_linked`)."""

    pairs: np.ndarray
    distances: np.ndarray
    qualified: np.ndarray
    unlinked: np.ndarray
    unlinked_distances: np.ndarray


def find_neighbours(
    ends: np.ndarray, has_line: np.ndarray, max_gap: float, max_angle: float, max_offset: float
) -> Neighbours:
    """Neighbours of crop rows with `ends` (rows x 2 x 2), those without a line taking no part.

    Rows whose lines run together (see Facing) and overlap are neighbours, whatever the overlap's
    length: the closest pair of their ends faces each other only while the overlap is at most
    half the shorter row. Rows that leave a gap are neighbours when their facing ends lie at most
    `max_gap` apart."""
    count = len(ends)
    lined = np.flatnonzero(has_line)
    empty = np.zeros((0, 2), dtype=np.intp)
    if lined.size < 2:
        return Neighbours(empty, np.zeros(0), np.zeros(count, dtype=np.int64), empty, np.zeros(0))
    rows = RowGeometry(ends)
    tree = EndTree(rows, lined)
    candidates = np.vstack([tree.close_pairs(max_gap), tree.pairs_near_middles(max_offset)])
    facing = rows.facing(candidates, max_angle, max_offset)
    qualified = facing.where(~facing.gap | (facing.distance <= max_gap))
    per_row = np.bincount(qualified.first, minlength=count) + np.bincount(qualified.second, minlength=count)

    # Each row ranks its candidates nearest first; a pair stays when both rank it among their four.
    source, target = np.r_[qualified.first, qualified.second], np.r_[qualified.second, qualified.first]
    rank = neighbour_rank(source, target, np.r_[qualified.distance, qualified.distance])
    kept = qualified.where((rank[: len(qualified.first)] < SLOTS) & (rank[len(qualified.first) :] < SLOTS))
    unlinked = under_linked(rows, tree, kept, max_gap, max_angle, max_offset)
    return Neighbours(
        np.column_stack([kept.first, kept.second]), kept.distance, per_row.astype(np.int64),
        np.column_stack([unlinked.first, unlinked.second]), unlinked.distance,
    )


class RowGeometry:
    """The crop rows' ends, unit directions (from endpoint 0 to endpoint 1) and lengths."""

    def __init__(self, ends: np.ndarray) -> None:
        self.ends = ends
        along = ends[:, 1] - ends[:, 0]
        self.length = np.hypot(along[:, 0], along[:, 1])
        with np.errstate(invalid="ignore", divide="ignore"):
            self.direction = along / self.length[:, None]

    def facing(self, pairs: np.ndarray, max_angle: float, max_offset: float) -> Facing:
        """Of the row pairs, those whose lines run together, each pair once (first < second)."""
        pairs = np.sort(pairs[pairs[:, 0] != pairs[:, 1]], axis=1)
        # Each pair as one number: a sort of numbers is many times faster than one of rows, and
        # than np.unique's hash table once the pairs outgrow the caches.
        count = len(self.ends)
        numbers = pairs[:, 0] * count + pairs[:, 1]
        numbers.sort()
        distinct = np.ones(len(numbers), dtype=bool)
        distinct[1:] = numbers[1:] != numbers[:-1]
        first, second = np.divmod(numbers[distinct], count)
        # The closest pair of ends, one of each row: end i of the first and end j of the second.
        apart = np.hypot(*np.moveaxis(self.ends[first][:, :, None] - self.ends[second][:, None, :], -1, 0))
        apart = apart.reshape(len(first), 4)
        closest = apart.argmin(axis=1)
        first_end, second_end = closest // 2, closest % 2
        a, b = self.ends[first, first_end], self.ends[second, second_end]
        distance = apart[np.arange(len(first)), closest]
        # Each end's outward direction: away from the rest of its row.
        out_a = self.direction[first] * np.where(first_end == 1, 1.0, -1.0)[:, None]
        out_b = self.direction[second] * np.where(second_end == 1, 1.0, -1.0)[:, None]
        cosine = np.minimum(np.abs(np.einsum("ij,ij->i", self.direction[first], self.direction[second])), 1.0)
        # A hair of slack, so that an angle of exactly max_angle is not lost to rounding.
        parallel = np.degrees(np.arccos(cosine)) <= max_angle + 1e-9
        in_line = (np.abs(cross(self.direction[second], a - self.ends[second, 0])) <= max_offset) & (
            np.abs(cross(self.direction[first], b - self.ends[first, 0])) <= max_offset
        )
        # Facing ends point towards each other; the second's end lies beyond the first's (a gap)
        # or back along the first row (an overlap).
        facing = np.einsum("ij,ij->i", out_a, out_b) < 0
        gap = np.einsum("ij,ij->i", out_a, b - a) > 0
        return Facing(first, second, first_end, second_end, distance, gap).where(parallel & in_line & facing)


class EndTree:
    """The ends of the crop rows `lined` in a k-d tree, two per row: entry 2k + e is end e of row
    lined[k]."""

    def __init__(self, rows: RowGeometry, lined: np.ndarray) -> None:
        self.spatial = require("scipy.spatial", "io", "build_field")
        self.rows, self.lined = rows, lined
        self.tree = self.spatial.cKDTree(rows.ends[lined].reshape(-1, 2))

    def row(self, entry: np.ndarray) -> np.ndarray:
        rows: np.ndarray = self.lined[entry // 2]
        return rows

    def close_pairs(self, distance: float) -> np.ndarray:
        """Pairs of rows with ends at most `distance` apart."""
        close = self.tree.query_pairs(distance, output_type="ndarray")
        return np.column_stack([self.row(close[:, 0]), self.row(close[:, 1])])

    def pairs_near_middles(self, max_offset: float) -> np.ndarray:
        """Pairs of rows, one with an end where an overlap of up to half the other's length puts
        it: within half that length of the other's middle along its line, and max_offset across."""
        middle = self.rows.ends[self.lined].mean(axis=1)
        reach = np.hypot(self.rows.length[self.lined] / 2, max_offset)
        # Rows of about one length are searched at once: one far longer row widens only its own.
        _, size_class = np.frexp(reach)
        found = [np.zeros((0, 2), dtype=np.intp)]
        for size in np.unique(size_class):
            members = np.flatnonzero(size_class == size)
            near = self.spatial.cKDTree(middle[members]).sparse_distance_matrix(
                self.tree, reach[members].max(), output_type="ndarray"
            )
            near = near[near["v"] <= reach[members[near["i"]]]]
            found.append(np.column_stack([self.lined[members[near["i"]]], self.row(near["j"])]))
        return np.vstack(found)

    def rows_near(self, entries: np.ndarray, distance: float) -> np.ndarray:
        """Pairs of the row of each end `entries` and each row with an end at most `distance`
        from it."""
        hits = self.tree.query_ball_point(self.tree.data[entries], distance)
        counts = np.fromiter(map(len, hits), dtype=np.intp, count=len(hits))
        others = np.fromiter((entry for found in hits for entry in found), dtype=np.intp, count=int(counts.sum()))
        return np.column_stack([self.row(np.repeat(entries, counts)), self.row(others)])


def under_linked(
    rows: RowGeometry, tree: EndTree, kept: Facing, max_gap: float, max_angle: float, max_offset: float
) -> Facing:
    """Pairs of rows of one line that leave a gap wider than max_gap but within NEARBY_GAPS times
    it, both facing ends without a neighbour: a junction that a wider max_gap would link."""
    linked = np.zeros((len(rows.ends), 2), dtype=bool)
    linked[kept.first, kept.first_end] = True
    linked[kept.second, kept.second_end] = True
    free = np.flatnonzero(~linked[tree.lined].reshape(-1))
    near = rows.facing(tree.rows_near(free, NEARBY_GAPS * max_gap), max_angle, max_offset)
    near = near.where(near.gap & (near.distance > max_gap) & (near.distance <= NEARBY_GAPS * max_gap))
    return near.where(~linked[near.first, near.first_end] & ~linked[near.second, near.second_end])


def neighbour_rank(source: np.ndarray, target: np.ndarray, gap: np.ndarray) -> np.ndarray:
    """Per directed link, its place among its source row's links, nearest first (then by row)."""
    return ranks_within(source, np.lexsort((target, gap, source)))


def cross(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    result: np.ndarray = a[..., 0] * b[..., 1] - a[..., 1] * b[..., 0]
    return result
