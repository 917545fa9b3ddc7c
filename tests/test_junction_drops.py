"""What each junction of a field dropped, as the package counts it by re-running the merge with
fewer neighbour slots: checked, point by point, against the reference merge of each record alone
with its slots cut short; and the report of every junction, each side's counts beside its own."""

from __future__ import annotations

import pathlib
import sys

import numpy as np
import pytest

import reference_merge
from crop_row_merge import junction_report
from crop_row_merge._keys import SLOTS
from crop_row_merge.tools.junctions import count_junction_drops
from merge_fields import NAN, crowded_field
from support import junction_field

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
from synthetic_field import make_field  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore::crop_row_merge.FieldWarning")


def reference_survivors(field, record, slots, tolerance) -> set[int]:
    """Ids (row numbers) of the points that `record` keeps when only its first `slots` count."""
    connected = field["connected_crop_rows"][[record]].copy()
    connected[0, 3 + 2 * slots :] = NAN
    points = field["points_in_rows"]
    with_ids = np.column_stack([points, np.arange(len(points), dtype=float)])
    kept = reference_merge.merge_points_removing_overlap(
        connected, with_ids, field["row_information"], tolerance
    )
    return set(kept[:, -1].astype(int).tolist())


@pytest.mark.parametrize(
    "field, tolerance",
    [
        (make_field(2, 4, 40, stagger=0.3, seed=1), 0.1),
        (crowded_field(), 0.1),
    ],
    ids=["synthetic", "crowded"],
)
def test_drops_are_charged_to_the_first_slot_that_removes_each_point(field, tolerance):
    drops = count_junction_drops(**field, tolerance=tolerance, num_threads=2)
    records = len(field["connected_crop_rows"])
    points = len(field["points_in_rows"])
    dropped_at = {}
    kept, gathered = set(), np.zeros(points, dtype=int)
    for record in range(records):
        survivors = [reference_survivors(field, record, slots, tolerance) for slots in range(SLOTS + 1)]
        assert drops.points_in[record] == len(survivors[0])
        for point in survivors[0]:
            gathered[point] += 1
        for slot in range(SLOTS):
            dropped_at[record, slot] = survivors[slot] - survivors[slot + 1]
            assert drops.dropped[record, slot] == len(dropped_at[record, slot]), (record, slot)
        kept |= survivors[SLOTS]
    assert np.array_equal(drops.gathered, gathered)
    assert set(np.flatnonzero(drops.kept).tolist()) == kept
    # Every lost point names a junction that dropped it; a point of a shared crop row may be
    # kept by one record and dropped by another.
    charged = np.flatnonzero(drops.dropping_record >= 0)
    assert set(np.flatnonzero((gathered > 0) & ~drops.kept)) <= set(charged)
    for point in charged:
        assert point in dropped_at[drops.dropping_record[point], drops.dropping_slot[point]]


def without_record(field, record):
    return {**field, "connected_crop_rows": np.delete(field["connected_crop_rows"], record, axis=0)}


def one_way(field):
    connected = field["connected_crop_rows"].copy()
    connected[1, 3:5] = NAN  # record 1 names no neighbour; record 0 still names its crop row
    return {**field, "connected_crop_rows": connected}


@pytest.mark.parametrize(
    "change, neighbour, both_kept",
    [
        (lambda field: field, {"neighbour_record": [1, 0], "neighbour_points": [4, 5], "neighbour_dropped": [1, 2]},
         1.7 * np.sqrt(2)),
        # The neighbour's record names nothing back: it drops nothing at this junction.
        (one_way, {"neighbour_record": [1], "neighbour_points": [4], "neighbour_dropped": [0]}, 1.7 * np.sqrt(2)),
        # The neighbour's crop row has no record: nobody gathers or keeps its points; empty cells.
        (lambda field: without_record(field, 1),
         {"neighbour_record": [None], "neighbour_points": [None], "neighbour_dropped": [None]}, 0.0),
    ],
    ids=["both ways", "one way", "no record"],
)
def test_the_report_gives_each_junctions_rows_and_what_each_side_gathered_and_dropped(change, neighbour, both_kept):
    # Rows (1, 1) and (2, 1) meet at (9.5, 9.5); record 0 drops 2 of its 5 points there, record 1
    # 1 of its 4, and the kept points of the two overlap from 8.5 to 10.2 along their diagonal.
    report = junction_report(change(junction_field()), tolerance=0.1, num_threads=1)
    both_ways = {
        "record": [0, 1], "slot": [0, 0], "row_key_1": [1.0, 2.0], "row_key_2": [1.0, 1.0],
        "neighbour_key_1": [2.0, 1.0], "neighbour_key_2": [1.0, 1.0], "x": [9.5, 9.5], "y": [9.5, 9.5],
        "row_points": [5, 4], "row_dropped": [2, 1],
    }
    expected = {name: values[: len(report)] for name, values in both_ways.items()} | neighbour
    assert list(report.columns) == [*both_ways, *neighbour, "both_kept_m", "lost_m"]
    assert report[list(expected)].astype(object).to_dict("list") == expected
    lengths = report[["both_kept_m", "lost_m"]].to_numpy()
    np.testing.assert_allclose(lengths, [[both_kept, 0.0]] * len(report), rtol=1e-12)
