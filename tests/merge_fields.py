"""Small crop-row fields for the merge tests, and the outcome of merging one natively or not."""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

import _native
import reference_merge
from support import junction_field

NAN = math.nan

# Endpoints of the worked example: C is the current row, N its neighbour.
EXAMPLE_CURRENT = ((0.0, 0.0), (10.0, 10.0), (5.0, 5.0))
EXAMPLE_NEIGHBOUR = ((9.0, 9.0), (20.0, 20.0), (14.5, 14.5))


@dataclass(frozen=True)
class Failure:
    """A merge that raised; `message` is the exception's one argument."""

    message: str


def native_outcome(connected, points, information, tolerance, threads=1):
    """The module's result array, or the Failure its PanicException carries."""
    try:
        return _native.merge_points_removing_overlap(
            connected, points, information, tolerance, threads
        )
    except BaseException as error:
        if type(error).__name__ != "PanicException":
            raise
        assert not isinstance(error, Exception)
        assert len(error.args) == 1
        return Failure(error.args[0])


def reference_outcome(connected, points, information, tolerance, threads=1):
    """The reference's result array, or its Failure; it has no threads to choose."""
    try:
        return reference_merge.merge_points_removing_overlap(
            connected, points, information, tolerance
        )
    except reference_merge.ReferencePanic as error:
        return Failure(error.args[0])


def assert_same_outcome(actual, expected) -> None:
    """Equal failures, or float64 arrays equal in shape, values, NaNs and signs of zero."""
    if isinstance(expected, Failure) or isinstance(actual, Failure):
        assert isinstance(actual, Failure) and isinstance(expected, Failure), (actual, expected)
        assert actual == expected
        return
    assert actual.dtype == np.float64
    assert actual.shape == expected.shape
    assert np.array_equal(actual, expected, equal_nan=True)
    assert np.array_equal(np.signbit(actual), np.signbit(expected))


def record(own, *neighbours, cols=11, first=0.0):
    """A connected-row record: own keys, then neighbour slots, NaN-padded or cut to `cols`."""
    values = [first, *own]
    for neighbour in neighbours:
        values.extend(neighbour)
    values.extend([NAN] * max(0, cols - len(values)))
    return values[:cols]


def information_row(keys, ends=EXAMPLE_CURRENT, cols=11):
    """A row-information record with keys in columns 0 and 4 and the endpoint block after."""
    values = [keys[0], 7.0, 7.0, 7.0, keys[1]]
    for x, y in ends:
        values.extend((x, y))
    values.extend([7.0] * max(0, cols - len(values)))
    return values[:cols]


def point(keys, x, y, *extra):
    return [keys[0], keys[1], x, y, *extra]


def matrix(rows, cols=None):
    """A float64 matrix from rows of equal length; `cols` fixes the width of an empty one."""
    if not rows:
        return np.zeros((0, cols or 0))
    return np.array(rows, dtype=np.float64)


def xy_rows(result) -> list[tuple[float, float]]:
    return [(float(x), float(y)) for x, y in result[:, 2:4]]


# A field whose records stress the bookkeeping of a merge's records and junctions: crop rows with
# several records, a record trimmed by all four slots, a record that keeps nothing and one
# without points, keys that convert oddly, and points that no record gathers.
A, B = (1, 1), (2, 1)
# Each record's comment says what it is for.
CROWDED_RECORDS = [
    record(A, B),  # 0: the junction's first row
    record(B, A),  # 1: and its second
    record(A),  # 2: crop row A again, untrimmed
    record((1.9, 1.2), A),  # 3: A a third time, spelled otherwise, trimmed against itself
    record((6, 1), B),  # 4: has points, all of them past the junction: keeps nothing
    record((5, 5)),  # 5: no points at all
    record((NAN, -1), B),  # 6: keys that convert to (0, 0)
    record((-5, 0.3)),  # 7: (0, 0) again
    record((1e20, 5), A),  # 8: keys that saturate
    record((2.5, 1.0), A),  # 9: B again
    record(B, B, B, B, A),  # 10: B again, all four slots, its own row first: only the last drops
]
CROWDED_INFORMATION = [
    information_row(A, EXAMPLE_CURRENT),
    information_row(B, EXAMPLE_NEIGHBOUR),
    information_row((6, 1), EXAMPLE_CURRENT),
    information_row((0, 0), EXAMPLE_CURRENT),
    information_row((math.inf, 5), EXAMPLE_NEIGHBOUR),
    information_row((5, 5), EXAMPLE_CURRENT),
    # The odd keys' own rows, for the package, which tells them apart; the module finds the rows
    # above first.
    information_row((NAN, -1), EXAMPLE_CURRENT),
    information_row((-5, 0.3), EXAMPLE_CURRENT),
    information_row((1e20, 5), EXAMPLE_NEIGHBOUR),
]
CROWDED_POINTS = [
    *junction_field()["points_in_rows"].tolist(),
    point(A, NAN, 3.0, 109),  # dropped by any trim, kept by record 2
    point((6, 1), 9.8, 9.8, 300),
    point((6.5, 1), 10.05, 10.05, 301),
    point((NAN, 0), 4.0, 4.0, 400),
    point((-3, 0.7), 9.9, 9.9, 401),
    point((0.2, NAN), 2.0, 2.0, 402),
    point((math.inf, 5), 12.0, 12.0, 500),
    point((1e25, 5.5), 9.1, 9.1, 501),
    point((7, 7), 1.0, 1.0, 700),  # no record has crop row (7, 7)
    point((1, 2), 1.0, 1.0, 701),  # nor (1, 2)
]


def crowded_field():
    return {
        "connected_crop_rows": matrix(CROWDED_RECORDS),
        "points_in_rows": matrix(CROWDED_POINTS),
        "row_information": matrix(CROWDED_INFORMATION),
    }


