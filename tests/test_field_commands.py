"""`crop-row-merge connect`, `plot` and `junctions` as users run them, and the picture of a field:
what can be checked of it without looking (the points in their colours, the junctions enlarged,
the layout of a tall field, the image of more points than pixels, a field in UTM coordinates)."""

from __future__ import annotations

import itertools
import pathlib
import sys

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet
import pytest
from matplotlib.colors import to_hex

from crop_row_merge import FieldWarning, build_field, junction_report, read_field, write_field
from crop_row_merge._merge import merge_rows
from crop_row_merge.io.fields import as_field
from crop_row_merge.tools.plot import DROPPED, DROPPED_COLOURS, KEPT_COLOURS, field_figure, make_scene
from package_support import assert_bit_identical, direct_merge, picture_colours, run_command
from merge_fields import crowded_field
from support import junction_field

EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"
sys.path.insert(0, str(EXAMPLES))

from sample_points import COLUMNS, UTM_ORIGIN, sample_points  # noqa: E402
from synthetic_field import make_field, make_planted_field  # noqa: E402


def points_table(points, names=COLUMNS):
    return pa.table({name: points[:, i] for i, name in enumerate(names)})


@pytest.fixture(scope="module")
def sample():
    """The main job's sample field and its points alone."""
    field = make_field(10, 8, 1000, stagger=0.3)
    return field, field["points_in_rows"]


def test_connect_then_merge_takes_a_points_table_to_merged_points(tmp_path, sample):
    truth, points = sample
    pyarrow.parquet.write_table(points_table(points), tmp_path / "points.parquet")
    done = run_command("connect", "points.parquet", "-o", "field", "--max-gap", 2.5, "--max-offset", 0.5,
                       cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == (
        "points.parquet: 80,000 points in 80 crop rows\nneighbour pairs: 70\n"
        "crop rows without a neighbour: 0\nwrote field\n"
    )
    assert done.stderr == ""
    field = read_field(tmp_path / "field")
    assert field.column_names["points_in_rows"] == tuple(COLUMNS)
    np.testing.assert_array_equal(field.points_in_rows, points)
    merged = run_command("merge", "field", "-o", "merged.parquet", cwd=tmp_path)
    assert merged.returncode == 0, merged.stderr
    kept = len(direct_merge(field))
    assert abs(kept - len(direct_merge(truth))) <= 0.002 * len(points)


def test_connect_takes_a_field_and_keeps_its_row_information(tmp_path):
    field = junction_field()
    np.savez(tmp_path / "field.npz", points_in_rows=field["points_in_rows"], row_information=field["row_information"])
    done = run_command("connect", "field.npz", "-o", "built.npz", "--max-gap", 1.5, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    built = read_field(tmp_path / "built.npz")
    assert_bit_identical(built.row_information, field["row_information"])
    assert built.connected_crop_rows[:, 3:5].tolist() == [[2, 1], [1, 1]]
    assert_bit_identical(direct_merge(built), direct_merge(field))


def test_connect_names_the_rows_left_alone_and_prints_warnings(tmp_path):
    points = np.array([[1, 1, 0.0, 0.0], [1, 1, 5.0, 0.0], [2, 1, 9.0, 9.0], [3, 1, 30.0, 0.0], [3, 1, 40.0, 0.0]])
    pyarrow.parquet.write_table(points_table(points, COLUMNS[:4]), tmp_path / "points.parquet")
    done = run_command("connect", "points.parquet", "-o", "field", "--format", "csv", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[1:3] == [
        "neighbour pairs: 0", "crop rows without a neighbour: 3: (1, 1), (2, 1), (3, 1)",
    ]
    assert done.stderr == (
        "crop-row-merge: warning: 1 crop rows have fewer than 2 distinct points with finite x and y, "
        "so no line and no neighbours: (2, 1)\n"
    )
    assert sorted(path.name for path in (tmp_path / "field").iterdir()) == [
        "connected_crop_rows.csv", "points_in_rows.csv", "row_information.csv",
    ]


def test_plot_draws_a_field_and_says_what_the_merge_kept(tmp_path):
    field = junction_field()
    write_field(tmp_path / "field.npz", field)
    done = run_command("plot", "field.npz", "-o", "field.png", "--tolerance", 0.1, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "field.npz: 9 points in, 6 kept; drew field.png\n"
    # The junction's two rows each keep and drop points, each in its own turn of the colours.
    assert picture_colours(tmp_path / "field.png") == {"kept", "kept beside", "dropped", "dropped beside"}


def test_plot_and_junctions_read_a_fields_own_column_names_as_merge_does(tmp_path):
    field = junction_field()
    write_field(tmp_path / "field", field)
    own_names = ["line", "segment", "easting", "northing", "plant"]
    pyarrow.parquet.write_table(points_table(field["points_in_rows"], own_names),
                                tmp_path / "field" / "points_in_rows.parquet")
    mapping = ["--column", "row_key_1=line", "--column", "row_key_2=segment", "--column", "x=easting",
               "--column", "y=northing"]
    drawn = run_command("plot", "field", "-o", "field.png", *mapping, cwd=tmp_path)
    assert drawn.returncode == 0, drawn.stderr
    assert drawn.stdout == "field: 9 points in, 6 kept; drew field.png\n"
    reported = run_command("junctions", "field", "-o", "junctions.csv", *mapping, cwd=tmp_path)
    assert reported.returncode == 0, reported.stderr
    assert reported.stdout == "field: 2 junctions, both kept up to 2.4, lost up to 0; wrote junctions.csv\n"
    written = pd.read_csv(tmp_path / "junctions.csv")
    expected = junction_report(field, num_threads=1)
    pd.testing.assert_frame_equal(written, expected, check_dtype=False)


def test_plot_of_crop_rows_that_lie_on_one_another_says_nothing_but_its_line(tmp_path):
    # Rows beside each other at no distance: no stretch of lines can be framed.
    write_field(tmp_path / "crowded.npz", crowded_field())
    done = run_command("plot", "crowded.npz", "-o", "crowded.png", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    # The field's fractional keys are warned of, as merge warns of them; Matplotlib says nothing.
    assert all(line.startswith("crop-row-merge: warning: ") for line in done.stderr.splitlines())
    assert done.stdout == "crowded.npz: 19 points in, 9 kept; drew crowded.png\n"


def scene_of(field, tolerance=0.1, num_threads=1):
    field = as_field(field)
    return make_scene(field, merge_rows(field, tolerance, num_threads))


def figure_of(field, tolerance=0.1):
    return field_figure(scene_of(field, tolerance))


def dots(axes):
    """The points a panel draws as dots, by colour."""
    return {to_hex(line.get_color()): {tuple(xy) for xy in line.get_xydata()}
            for line in axes.get_lines() if line.get_marker() == "."}


def test_picture_colours_each_rows_kept_and_dropped_points_in_turn_and_enlarges_the_junction():
    field = junction_field()
    overview, *zooms = figure_of(field).axes
    points = field["points_in_rows"]
    corner = np.minimum(points[:, 2:4].min(axis=0), field["row_information"][:, 5:9].reshape(-1, 2).min(axis=0))
    place = {int(row[4]): tuple(row[2:4] - corner) for row in points}
    shown = dots(overview)
    # Row (1, 1) keeps 100, 102 and 107 and drops 104 and 105; row (2, 1) keeps 101, 106 and 108
    # and drops 103; the two rows, one after the other on their line, take the colours in turn.
    first = 0 if {place[100]} <= shown.get(KEPT_COLOURS[0], set()) else 1
    assert shown == {
        KEPT_COLOURS[first]: {place[i] for i in (100, 102, 107)},
        KEPT_COLOURS[1 - first]: {place[i] for i in (101, 106, 108)},
        DROPPED_COLOURS[first]: {place[i] for i in (104, 105)},
        DROPPED_COLOURS[1 - first]: {place[103]},
    }
    [zoom] = zooms
    assert zoom.get_title() == "A: lost 0, both kept 2.4\n(1, 1) meets (2, 1)"
    (left, right), (bottom, top) = zoom.get_xlim(), zoom.get_ylim()
    for point in (103, 104, 105):
        x, y = place[point]
        assert left < x < right and bottom < y < top
    # Both rows are named on their own lines, inside the window, on the far sides of the junction
    # at (9.5, 9.5): row (1, 1) runs from (0, 0) to (10, 10), row (2, 1) from (9, 9) to (20, 20).
    labels = {text.get_text(): text.xy for text in zoom.texts}
    assert set(labels) == {"(1, 1)", "(2, 1)"}
    for x, y in labels.values():
        assert left < x < right and bottom < y < top and x == pytest.approx(y)
    assert labels["(1, 1)"][0] < 9.5 - corner[0] < labels["(2, 1)"][0]


def test_the_junctions_enlarged_are_those_that_lost_the_most_and_those_both_rows_kept_the_most_of():
    field = make_planted_field(3, 4, direction=(1.0, 0.2), seed=4)
    # One placeholder: crop row (2, 2) works at the wrong end of itself. Against (2, 1) its trim
    # drops metres of both rows; at (2, 3) the foot point lies beyond its near end, so that it
    # keeps its end there and the overlap is kept twice.
    field["row_information"][5, 9:11] = (-500.0, 300.0)
    with pytest.warns(FieldWarning):
        report = junction_report(field, num_threads=1)
        zooms = figure_of(field).axes[1:]
    titles = [zoom.get_title() for zoom in zooms]
    assert [title[0] for title in titles] == list("ABCD")
    # Two junctions that lost the most, then two that both rows kept the most of, a pair of rows each.
    shown: list[frozenset] = []
    for column in ("lost_m", "lost_m", "both_kept_m", "both_kept_m"):
        for _, junction in report.sort_values(column, ascending=False, kind="stable").iterrows():
            pair = frozenset({tuple(junction[["row_key_1", "row_key_2"]]), tuple(junction[["neighbour_key_1", "neighbour_key_2"]])})
            if pair not in shown:
                shown.append(pair)
                break
        title = titles[len(shown) - 1]
        assert f"{'lost' if column == 'lost_m' else 'both kept'} {junction[column]:.3g}" in title
        assert all(f"({first:g}, {second:g})" in title for first, second in pair)
    assert "(2, 1) meets (2, 2)" in titles[0] and report["lost_m"].max() > 4
    assert "(2, 2) meets (2, 3)" in titles[2] and report["both_kept_m"].max() > 0.9


def test_a_field_taller_than_wide_gets_its_overview_down_the_left():
    field = make_field(4, 12, 60, direction=(0.1, 1.0), line_spacing=3.0)
    figure = figure_of(field)
    figure.canvas.draw()
    overview, *others = figure.axes
    box = overview.get_position()
    assert box.height > 1.5 * box.width and box.height > 0.7
    assert all(panel.get_position().x0 > box.x1 for panel in others)


def test_a_panel_with_more_points_than_pixels_shows_them_as_an_image_of_its_pixels_dropped_over_kept():
    field = make_field(4, 4, 30_000, stagger=0.2, direction=(1.0, 0.3))
    scene = scene_of(field, num_threads=0)
    figure = field_figure(scene)
    overview = figure.axes[0]
    [image] = overview.get_images()
    assert not dots(overview)
    pixels = image.get_array()
    (left, right, bottom, top), (rows, columns) = image.get_extent(), pixels.shape[:2]
    xy = field["points_in_rows"][:, 2:4] - np.array([left, bottom]) - field_corner(field)
    cell = (np.floor(xy[:, 1] / ((top - bottom) / rows)).astype(int), np.floor(xy[:, 0] / ((right - left) / columns)).astype(int))
    colours = {tuple(np.round(255 * colour[:3]).astype(int)) for colour in pixels[cell][scene.category >= DROPPED]}
    assert colours <= {rgb(colour) for colour in DROPPED_COLOURS}
    shown = {tuple(np.round(255 * colour[:3]).astype(int)) for colour in pixels.reshape(-1, 4) if colour[3] > 0}
    assert shown == {rgb(colour) for colour in (*KEPT_COLOURS, *DROPPED_COLOURS)}


def field_corner(field):
    return np.minimum(field["points_in_rows"][:, 2:4].min(axis=0), field["row_information"][:, 5:9].reshape(-1, 2).min(axis=0))


def rgb(colour):
    return tuple(int(colour[i : i + 2], 16) for i in (1, 3, 5))


@pytest.fixture(scope="module")
def utm_picture():
    """The figure of the UTM sample field, drawn, with what it was drawn from."""
    field = build_field(sample_points(utm=True))
    figure = figure_of(field)
    figure.canvas.draw()
    return field, figure


def test_a_utm_field_is_drawn_from_its_lower_left_corner(utm_picture):
    field, figure = utm_picture
    overview, *_ = figure.axes
    xy = field.points_in_rows[:, 2:4]
    corner = np.minimum(xy.min(axis=0), field.row_information[:, 5:9].reshape(-1, 2).min(axis=0))
    assert np.allclose(corner, UTM_ORIGIN, atol=30)  # the sample's lines start near its origin
    caption = figure.get_supxlabel()
    assert f"({corner[0]:.2f}, {corner[1]:.2f})" in caption
    assert overview.get_xlabel() == "x from the lower-left corner"
    assert overview.get_ylabel() == "y from the lower-left corner"
    (left, right), (bottom, top) = overview.get_xlim(), overview.get_ylim()
    extent = xy.max(axis=0) - corner
    assert left <= 0 < extent[0] <= right and bottom <= 0 < extent[1] <= top and right < 1000
    for axes in figure.axes:
        for axis in (axes.xaxis, axes.yaxis):
            assert axis.get_offset_text().get_text() == ""
            assert all(abs(float(label.get_text().replace("−", "-") or 0)) < 1000 for label in axis.get_ticklabels())


def test_a_dense_field_gets_a_stretch_panel_and_its_labels_never_overlap(utm_picture):
    field, figure = utm_picture
    overview, *panels = figure.axes
    [stretch] = [panel for panel in panels if panel.get_title().startswith("E: a stretch of 5 lines")]
    zooms = [panel for panel in panels if panel is not stretch]
    assert len(zooms) == 4
    (left, right) = stretch.get_xlim()
    assert 3 < right - left < 5  # five lines 0.75 apart
    letters = [text for text in overview.texts if text.get_text() in "ABCDE"]
    assert sorted(text.get_text() for text in letters) == list("ABCDE")
    renderer = figure.canvas.get_renderer()
    for axes in (overview, *zooms):
        boxes = [text.get_window_extent(renderer) for text in axes.texts]
        assert not any(one.overlaps(other) for one, other in itertools.combinations(boxes, 2))
    assert all(len(zoom.texts) == 2 for zoom in zooms)
    assert any(child.__class__.__name__ == "AnchoredSizeBar" for child in overview.get_children())
