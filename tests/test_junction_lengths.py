"""What every merge measures at each junction from its own survivors: the stretch that both rows
kept and the longest stretch that neither kept, on fields of known plants (each crop row detects
the plants of its stretch, so a plant where two rows overlap is detected twice), sound ones at
several angles and ones whose third points are placeholders; the same lengths from a merge that
returns no row numbers, which tells what it dropped by counting; and the warning of a field that
lost more than the limit."""

from __future__ import annotations

import pathlib
import sys
import warnings

import numpy as np
import pytest

import crop_row_merge as crm
from crop_row_merge._junctions import PointPlacer, PointSet
from crop_row_merge._keys import point_records, record_rows
from crop_row_merge._merge import merge_rows
from crop_row_merge.io.fields import as_field
from merge_fields import crowded_field
from package_support import direct_merge
from support import junction_field

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
from synthetic_field import make_field, make_planted_field  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore::crop_row_merge.FieldWarning")
TOLERANCE = 0.1
UTM = (500_000.0, 5_700_000.0)
DIRECTIONS = {"along x": (1.0, 0.0), "along y": (0.0, 1.0), "slanted": (1.0, 0.3), "steep, westward": (-0.4, 1.0)}


def merged(field, tolerance=TOLERANCE, **options):
    return merge_rows(as_field(field), tolerance, 1, **options)


@pytest.mark.parametrize(
    "overlap, tolerance, both_kept, lost",
    [
        # Each row keeps its points to a tolerance past the midpoint at 9.5: 9.375 to 9.625 twice.
        (1.0, 1 / 8, 0.25, 0.0),
        # The zone moves into the rows: nobody keeps 9.375 to 9.625, less the plants' spacing,
        # while each row keeps its last eighth, so the kept points' extents overlap from 9 to 10.
        (1.0, -1 / 8, 1.0, 0.1875),
        # Rows with a gap between them (10 to 10.5) keep their ends: the gap is one between the
        # points too, so nothing is lost.
        (-0.5, 1 / 8, 0.0, 0.0),
    ],
    ids=["overlap", "negative tolerance", "gap"],
)
def test_a_line_of_plants_on_a_grid_gives_the_lengths_the_keep_rule_makes(overlap, tolerance, both_kept, lost):
    # Plants every sixteenth along x, rows from 0 to 10 and from 10 - overlap: every number exact.
    field = make_planted_field(1, 2, plant_spacing=1 / 16, jitter=0.0, noise=0.0, overlap=overlap, direction=(1.0, 0.0))
    report = crm.junction_report(field, tolerance=tolerance, num_threads=1)
    assert report["both_kept_m"].tolist() == [both_kept, both_kept]
    assert report["lost_m"].tolist() == [lost, lost]


@pytest.mark.parametrize("direction", DIRECTIONS.values(), ids=DIRECTIONS.keys())
@pytest.mark.parametrize("origin", [(0.0, 0.0), UTM], ids=["from 0", "in UTM"])
def test_a_sound_merge_keeps_every_plant_and_little_twice_at_every_junction(direction, origin):
    # Three lines of four crop rows: the middle rows have neighbours at both ends.
    field = make_planted_field(3, 4, direction=direction, origin=origin, seed=7)
    result = merged(field)
    plants = field["points_in_rows"][:, -1]
    assert set(field["points_in_rows"][result.source_row, -1]) == set(plants)
    junctions = result.junctions
    assert len(junctions) == 3 * 3 * 2
    # A tolerance on each side of the midpoint, measured in the coordinate that decides the keep
    # test, is at most a tolerance times the square root of two along the row.
    assert (junctions.both_kept >= 0).all() and (junctions.both_kept <= 2 * np.sqrt(2) * TOLERANCE + 0.05).all()
    assert abs(np.median(junctions.both_kept) - 2 * TOLERANCE) < TOLERANCE
    assert (junctions.lost < 0.2).all()
    assert junctions.plant_spacing == pytest.approx(0.05, rel=0.02)


@pytest.mark.parametrize("direction", [(1.0, 0.0), (0.0, 1.0)], ids=["along x", "along y"])
@pytest.mark.parametrize("origin", [(0.0, 0.0), UTM], ids=["from 0", "in UTM"])
def test_rows_trimmed_at_the_wrong_end_lose_metres_and_the_field_is_warned(direction, origin):
    # Third points far ahead of the rows and beside their line win the search for each row's far
    # end from every neighbour: a row's junction at its endpoint 1 is trimmed from endpoint 0.
    field = make_planted_field(3, 4, direction=direction, origin=origin, seed=3)
    ahead = np.add(direction, direction[::-1])  # 45 degrees off the line
    field["row_information"][:, 9:11] = np.add(origin, 1e4 * ahead)
    limit = r"junctions lost a stretch longer than 0\.50\d* \(10 plant spacings of 0\.050"
    with pytest.warns(crm.FieldWarning, match=limit):
        result = merged(field)
    assert np.nanmax(result.junctions.lost) > 3.0


@pytest.mark.parametrize("direction", DIRECTIONS.values(), ids=DIRECTIONS.keys())
def test_rows_whose_far_end_is_a_placeholder_behind_them_keep_their_overlaps_twice(direction):
    # Third points at (0, 0), far behind rows that run north or east in UTM coordinates, win the
    # search for each row's far end; the foot point then lies beyond the row's near end, where the
    # row keeps every point as behind a gap: both rows keep the whole overlap of 1.
    field = make_planted_field(3, 4, direction=direction, origin=UTM, seed=3)
    field["row_information"][:, 9:11] = 0.0
    junctions = merged(field).junctions
    assert (junctions.both_kept > 0.85).all() and (junctions.both_kept <= 1.0 + 0.05).all()
    assert (junctions.lost < 0.2).all()


def test_the_two_records_of_a_junction_report_the_same_lengths():
    field = make_field(3, 4, 200, stagger=0.2, direction=(1.0, 0.3), seed=5)
    junctions = merged(field).junctions
    pairs = {}
    for rows, both_kept, lost in zip(map(tuple, junctions.rows), junctions.both_kept, junctions.lost):
        pairs.setdefault(tuple(sorted(rows)), []).append((both_kept, lost))
    assert all(len(sides) == 2 and sides[0] == sides[1] for sides in pairs.values())


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_both_kept_is_the_overlap_of_the_extents_of_the_rows_kept_points(seed):
    """Counted directly from the merge's result over each crop row's whole extent, along its line."""
    direction = np.array([1.0, 0.3]) / np.hypot(1.0, 0.3)
    field = make_field(2, 5, 150, direction=tuple(direction), seed=seed)
    result = merged(field)
    survivors = direct_merge(field)
    along = survivors[:, 2:4] @ direction
    junctions = result.junctions
    information = field["row_information"]
    for (own, neighbour), both_kept in zip(junctions.rows, junctions.both_kept):
        extents = []
        for row in (own, neighbour):
            mine = along[(survivors[:, 0] == information[row, 0]) & (survivors[:, 1] == information[row, 4])]
            extents.append((mine.min(), mine.max()))
        overlap = min(extents[0][1], extents[1][1]) - max(extents[0][0], extents[1][0])
        assert both_kept == pytest.approx(max(overlap, 0.0), abs=1e-9)


def test_a_crop_row_without_length_cannot_be_measured_and_the_worst_passes_it_by():
    field = make_field(1, 3, 50, direction=(1.0, 0.0))
    field["row_information"][2, 7:9] = field["row_information"][2, 5:7]  # the last row's ends coincide
    junctions = merged(field).junctions
    measured = np.isfinite(junctions.lost)
    assert measured.tolist() == [True, True, False, False]
    assert junctions.worst() == (np.nanmax(junctions.both_kept), np.nanmax(junctions.lost))


@pytest.mark.filterwarnings("error::RuntimeWarning")
def test_points_at_infinity_are_not_measured_and_leave_the_other_lengths_as_they_were():
    field = make_planted_field(2, 3, direction=(1.0, 0.0), seed=2)
    before = merged(field).junctions
    points = field["points_in_rows"]
    far = np.array([[1.0, 2.0, np.inf, 0.0, -1.0], [1.0, 2.0, -np.inf, np.inf, -1.0], [2.0, 1.0, np.nan, 3.0, -1.0]])
    after = merged({**field, "points_in_rows": np.vstack([points, far])}).junctions
    np.testing.assert_array_equal(after.both_kept, before.both_kept)
    np.testing.assert_array_equal(after.lost, before.lost)


def test_max_lost_sets_the_limit_of_the_warning():
    field = make_planted_field(2, 3, seed=1)
    with warnings.catch_warnings():
        warnings.simplefilter("error", crm.FieldWarning)
        crm.merge_field(field)
    assert merged(field).junctions.worst()[1] > 0
    with pytest.warns(crm.FieldWarning, match=r"lost a stretch longer than 0 \(the limit set;.* lost "):
        crm.merge_field(field, max_lost=0.0)


def with_points_nowhere(field):
    far = np.array([[1.0, 2.0, np.inf, 0.0, -1.0], [1.0, 2.0, -np.inf, np.inf, -1.0], [2.0, 1.0, np.nan, 3.0, -1.0]])
    return {**field, "points_in_rows": np.vstack([field["points_in_rows"], far])}


def trimmed_at_the_wrong_end(field):
    field["row_information"][:, 9:11] = (1e4, 1e4)  # ahead of rows along x, beside their line
    return field


@pytest.mark.parametrize(
    "field",
    [
        make_planted_field(3, 4, seed=5),
        with_points_nowhere(make_planted_field(2, 3, direction=(1.0, 0.0), seed=2)),
        trimmed_at_the_wrong_end(make_planted_field(3, 4, direction=(1.0, 0.0), seed=3)),
        junction_field(),
        crowded_field(),  # records that share a crop row: merged by row either way
    ],
    ids=["sound", "points nowhere", "trimmed at the wrong end", "one junction", "records sharing crop rows"],
)
def test_a_merge_that_returns_no_row_numbers_measures_what_a_merge_by_row_does(field):
    by_row = merged(field).junctions
    direct = merged(field, full=True, by_row=False).junctions
    for name in ("record", "slot", "rows", "place", "direction", "span", "both_kept", "lost", "plant_spacing"):
        np.testing.assert_array_equal(getattr(direct, name), getattr(by_row, name), err_msg=name)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_the_deepest_dropped_point_of_each_row_end_is_told_by_counting_points_and_survivors(seed):
    """Any survivors, not only a merge's: among points that lie at one depth many times over
    (copies), and at infinity or nowhere, the points less the survivors give each row end's
    deepest dropped point beyond a depth (none, some, or all of the row) as a mark on each kept
    point does."""
    rng = np.random.default_rng(seed)
    field = make_planted_field(2, 4, direction=(1.0, 0.3), seed=seed)
    points = with_points_nowhere(field)["points_in_rows"]
    points = np.vstack([points, points[rng.integers(0, len(points), 500)]])[:, :4]
    connected, information = field["connected_crop_rows"], field["row_information"]
    ends = information[:, 5:9].reshape(-1, 2, 2)
    joined = rng.random((len(information), 2)) < 0.7
    record = point_records(connected, points)
    placer = PointPlacer(ends, joined, record_rows(connected, information), record)
    kept = rng.random(len(points)) < rng.uniform(0.3, 0.95)
    reached = rng.choice([0.0, 1.0, 4.0, np.inf], 2 * len(information))
    with np.errstate(invalid="ignore"):  # a point at infinity has no place along a row
        deepest = placer.deepest_dropped(PointSet.of(points, record), PointSet.of(points[kept], record[kept]), reached)
        placed = list(placer.placed(PointSet.of(points[~kept], record[~kept]), reached[:, None]))
    dropped, at_end_1, depth = (np.concatenate(column) for column in list(zip(*placed))[1:4])
    key = 2 * placer.record_row[dropped] + at_end_1
    beyond = (key >= 0) & (depth > reached[key])
    expected = np.full(2 * len(information), np.nan)
    np.fmax.at(expected, key[beyond], depth[beyond])
    assert np.isfinite(expected).sum() >= len(information)  # a test of many row ends
    np.testing.assert_array_equal(deepest, expected)


@pytest.mark.parametrize("max_lost", [-1.0, float("nan")])
def test_a_limit_that_is_no_length_is_refused_before_the_merge(max_lost):
    with pytest.raises(ValueError, match="max_lost must be a length from 0 up, not "):
        crm.merge_field(make_planted_field(1, 2), max_lost=max_lost)
