"""What each junction of a field dropped, as the package counts it by re-running the merge with
fewer neighbour slots: checked, point by point, against the reference merge of each record alone
with its slots cut short."""

from __future__ import annotations

import pathlib
import sys

import numpy as np
import pytest

import reference_merge
from crop_row_merge._keys import SLOTS
from crop_row_merge.tools.junctions import count_junction_drops
from merge_fields import NAN, crowded_field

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
