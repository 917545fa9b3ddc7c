"""The picture of a field before and after its merge: the whole field with its crop rows, their
neighbour links and the points kept and dropped, the crop rows of one line told apart by colours
that take turns along it; the junctions that lost the most and those whose two rows both kept the
most, marked and enlarged; and a stretch of a few lines where the whole field is too dense to tell
them apart. A panel that would show more points than it has pixels draws them as an image of its
pixels instead, each the colour of what became of its points (dropped over kept), so that a field
of any size draws in seconds. Tall fields get their overview down the left, wide ones across the
top. Coordinates count from the field's lower-left corner, so that a field in UTM coordinates
reads as metres across it."""

from __future__ import annotations

import io
import string
from collections.abc import Mapping
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, SupportsFloat, SupportsIndex, cast

import numpy as np

from .._call import DEFAULT_TOLERANCE, merge_arguments
from .._checks import checked_max_lost
from .._extras import require
from .._field import Field, PathLike
from .._junctions import Junctions, facing_ends
from .._keys import ENDPOINTS, point_records, record_rows
from .._merge import MergedRows, merge_rows
from ..io.fields import field_for_outputs
from ..io.storage import Location, location, output_file
from .junctions import KeyText, neighbour_row_label, own_row_label

if TYPE_CHECKING:
    from .._field import TableLike

# What a panel shows: its centre and its half-size, one for both axes or one each.
Window = tuple[np.ndarray, Any]

# What became of each point, in the order they are painted, a later one over an earlier: points of
# no record's crop row, then kept and dropped ones, each in two colours that the crop rows of a
# line take in turn.
OUTSIDE, KEPT, DROPPED = 0, 1, 3
OUTSIDE_COLOUR = "#aaaaaa"
KEPT_COLOURS = ("#0072b2", "#56b4e9")  # dark and light blue
DROPPED_COLOURS = ("#e69f00", "#d55e00")  # orange and vermilion: apart from the blues in lightness too
POINT_COLOURS = (OUTSIDE_COLOUR, *KEPT_COLOURS, *DROPPED_COLOURS)
FAINT = 0.25  # the opacity of points of other crop rows beside a junction
ROW_COLOUR = "#222222"
LINK_COLOUR = "#cc79a7"
MARK_COLOUR = "#cc0000"
FIGURE_INCHES = (13, 8.5)
DPI = 90
PALETTE_COLOURS = 256
ZOOMED_JUNCTIONS = 4  # half of them those that lost the most, half those both rows kept the most of
ZOOM_MARGIN = 1.3  # window half-size, in half-spans of the points a junction was measured over
ZOOM_SPACINGS = 4  # and at least this many plant spacings
LABEL_REACH = 0.75  # row labels stay within this share of a window's half-size from its centre
# Lines closer than this many pixels in the whole field's panel cannot be told apart there.
DENSE_PIXELS = 5.0
# About how many pixels the whole field's panel has across and down, beside a stretch panel, in
# the layout of a wide field and in that of a tall one.
WIDE_OVERVIEW_PIXELS = (0.7 * FIGURE_INCHES[0] * DPI, 0.5 * FIGURE_INCHES[1] * DPI)
TALL_OVERVIEW_PIXELS = (0.3 * FIGURE_INCHES[0] * DPI, 0.85 * FIGURE_INCHES[1] * DPI)
TALL_OVERVIEW_HEIGHT = 0.8 * FIGURE_INCHES[1]  # inches, about, below the titles and above the caption
STRETCH_LINES = 5
SPACING_SAMPLE = 50  # crop rows whose distance to the next line is measured
PARALLEL_COSINE = np.cos(np.radians(20))
LETTER_OFFSETS = [(8, 8), (8, -16), (-16, 8), (-16, -16), (14, -4), (-22, -4), (-4, 14), (-4, -22)]
# Points placed on an image's pixels at a time.
BLOCK_POINTS = 1 << 20


@dataclass(frozen=True)
class Scene:
    """What the picture shows, in coordinates from the field's lower-left corner."""

    origin: np.ndarray  # the corner, in the field's own coordinates
    extent: np.ndarray  # the far corner, from the corner
    xy: np.ndarray  # per point
    category: np.ndarray  # per point: what became of it, an index into POINT_COLOURS
    ends: np.ndarray  # per row_information record: endpoint 0 and endpoint 1, NaN where it has none
    pairs: np.ndarray  # the linked pairs of row_information records, lower first
    links: np.ndarray  # per pair: their facing ends
    junctions: Junctions
    connected: np.ndarray
    point_record: np.ndarray  # per point, the record whose crop row it belongs to, or -1
    record_rows: np.ndarray  # per record, the row_information record of its crop row, or -1
    key_text: KeyText  # names a crop row by its own keys, from the keys as the module takes them
    kept: int  # points kept, each once
    dropped: int  # points of some record's crop row not kept


def plot_field(
    source: Field | Mapping[str, TableLike] | PathLike | Location,
    output: PathLike | Location,
    *,
    tolerance: SupportsFloat | SupportsIndex = DEFAULT_TOLERANCE,
    num_threads: SupportsIndex = 0,
    columns: Mapping[str, str] | None = None,
    max_lost: SupportsFloat | None = None,
    crs: object = None,
    storage_options: Mapping[str, Any] | None = None,
) -> None:
    """Merges a field (a path or URL that `read_field` reads, a Field, or a mapping of the three
    tables), warning as merge_field does, and draws it before and after as a PNG file (a path, or
    a URL of a store; both opened with `storage_options`). `crs` is the field's CRS where its
    points have none (see merge_field). An output that would replace one of the field's own files
    is refused before anything is read."""
    plot_merge(source, output, tolerance=tolerance, num_threads=num_threads, columns=columns, max_lost=max_lost,
               crs=crs, storage_options=storage_options)


def plot_merge(
    source: Field | Mapping[str, TableLike] | PathLike | Location,
    output: PathLike | Location,
    *,
    tolerance: SupportsFloat | SupportsIndex,
    num_threads: SupportsIndex,
    columns: Mapping[str, str] | None,
    max_lost: SupportsFloat | None,
    crs: object = None,
    storage_options: Mapping[str, Any] | None = None,
) -> Scene:
    """plot_field, which returns what the picture shows: the arguments checked as a merge checks
    them, then the output against the field's files, then the field read and merged by row, which
    tells each point's fate."""
    require("matplotlib", "plot", "plot_field")
    tolerance, num_threads = merge_arguments(tolerance, num_threads)
    limit = checked_max_lost(max_lost)
    output = location(output, storage_options)
    field = field_for_outputs(source, [output], columns, crs=crs, storage_options=storage_options)
    scene = make_scene(field, merge_rows(field, tolerance, num_threads, max_lost=limit))
    draw_field(output, scene)
    return scene


def draw_field(path: Location, scene: Scene) -> None:
    """Writes the picture of a field and its merge as a PNG file, whole or not at all."""
    image = require("PIL.Image", "plot", "drawing the picture")
    rendered = io.BytesIO()
    field_figure(scene).savefig(rendered, format="png", dpi=DPI)
    # The picture has few colours: a palette makes the file a third of the size.
    with image.open(rendered) as picture, output_file(path) as file:
        picture.convert("RGB").quantize(PALETTE_COLOURS, method=image.Quantize.FASTOCTREE).save(
            file, format="PNG", optimize=True
        )


def field_figure(scene: Scene) -> Any:
    """The field (and a stretch of it, when its lines crowd), and the junctions that lost the most
    and those whose rows both kept the most, enlarged."""
    figure_module = require("matplotlib.figure", "plot", "drawing the picture")
    backend = require("matplotlib.backends.backend_agg", "plot", "drawing the picture")
    aspect = float(scene.extent[1] / scene.extent[0])
    tall = aspect > 1
    stretch = stretch_window(scene, TALL_OVERVIEW_PIXELS if tall else WIDE_OVERVIEW_PIXELS)
    windows = junction_windows(scene)

    figure = figure_module.Figure(figsize=FIGURE_INCHES, layout="constrained")
    backend.FigureCanvasAgg(figure)
    overview, stretch_panel, zooms = panels(figure, aspect, len(windows), stretch is not None)
    overview_window = (scene.extent / 2, scene.extent / 2 * 1.02)
    show_window(overview, overview_window)
    if stretch is None:
        draw_rows(overview, scene, overview_window, line_width=0.5)
    worst = scene.junctions.worst()
    title = (f"{len(scene.connected):,} records: {scene.kept:,} of {len(scene.xy):,} points kept, {scene.dropped:,} "
             "dropped") + (
        f"; junctions: both rows kept up to {worst[0]:.3g}, neither kept up to {worst[1]:.3g}"
        if worst[0] is not None and worst[1] is not None else ""
    )
    overview.set_xlabel("x from the lower-left corner")
    overview.set_ylabel("y from the lower-left corner")
    handles, labels = legend_entries(scene, links=stretch is None)
    handler = require("matplotlib.legend_handler", "plot", "drawing the picture")
    # The title heads the legend: one piece of text at the top, which the layout keeps clear.
    figure.legend(handles, labels, loc="outside upper center", ncols=len(handles), fontsize="small", frameon=False,
                  title=title, title_fontsize="large", handler_map={tuple: handler.HandlerTuple(ndivide=None)})
    figure.supxlabel(caption(scene), fontsize="small")

    letters = iter(string.ascii_uppercase)
    marks: list[tuple[str, np.ndarray]] = []
    named: list[tuple[Any, list[Any], tuple[np.ndarray, float], tuple[int, int]]] = []
    for zoom, (window, title, rows, pair) in zip(zooms, windows):
        letter = next(letters)
        # A junction is a speck at the field's scale: ring it rather than frame it.
        overview.plot(*window[0], "o", markersize=14, fillstyle="none", color=MARK_COLOUR, markeredgewidth=1.5,
                      zorder=5)
        marks.append((letter, window[0]))
        show_window(zoom, window)
        draw_rows(zoom, scene, window, line_width=1.0, only=pair)
        zoom.set_title(f"{letter}: {title}", fontsize="medium")
        named.append((zoom, rows, window, pair))
    if stretch is not None and stretch_panel is not None:
        letter = next(letters)
        overview.add_patch(square(*stretch))
        marks.append((letter, stretch[0] + stretch[1]))
        show_window(stretch_panel, stretch)
        draw_rows(stretch_panel, scene, stretch, line_width=1.0)
        stretch_panel.set_title(f"{letter}: a stretch of {STRETCH_LINES} lines,\ntoo close to tell apart at left"
                                if tall else f"{letter}: a stretch of {STRETCH_LINES} lines,\ntoo close to tell apart"
                                " above", fontsize="medium")
    add_scale_bar(overview)
    # Points go in once the panels have their places: an image needs its panel's pixels, and
    # labels are placed where they overlap no other.
    figure.get_layout_engine().execute(figure)
    draw_points(overview, scene, overview_window, everything=True)
    for zoom, _, window, pair in named:
        draw_points(zoom, scene, window, focus=pair)
    if stretch is not None and stretch_panel is not None:
        draw_points(stretch_panel, scene, stretch)
    place_letters(overview, marks)
    for zoom, rows, (centre, half_size), _ in named:
        label_rows(zoom, rows, centre, half_size)
    return figure


def panels(figure: Any, aspect: float, zooms: int, stretch: bool) -> tuple[Any, Any, list[Any]]:
    """The whole field's panel, the stretch panel (or None) and the junctions' panels: a field
    taller than wide (`aspect`, its height over its width) down the left, as wide as it needs, with
    the others in two rows beside it; a wide one across the top with the junctions in a row below."""
    if aspect > 1:
        share = float(np.clip(TALL_OVERVIEW_HEIGHT / aspect / FIGURE_INCHES[0], 0.2, 0.5))
        grid = figure.add_gridspec(1, 2, width_ratios=[share, 1 - share])
        overview = figure.add_subplot(grid[0, 0])
        right = grid[0, 1].subgridspec(2, 3)
        slots = [right[row, column] for row in range(2) for column in range(3)]
        stretch_panel = figure.add_subplot(slots.pop(0)) if stretch else None
    else:
        grid = figure.add_gridspec(2, ZOOMED_JUNCTIONS, height_ratios=[1.25, 1])
        overview = figure.add_subplot(grid[0, :-1] if stretch else grid[0, :])
        stretch_panel = figure.add_subplot(grid[0, -1]) if stretch else None
        slots = [grid[1, column] for column in range(ZOOMED_JUNCTIONS)]
    return overview, stretch_panel, [figure.add_subplot(slot) for slot in slots[:zooms]]


def make_scene(field: Field, merged: MergedRows) -> Scene:
    connected, information = field["connected_crop_rows"], field["row_information"]
    xy = point_xy(field)
    if information.shape[1] >= ENDPOINTS.stop:
        ends = information[:, ENDPOINTS].reshape(-1, 2, 2)
    else:
        ends = np.full((len(information), 2, 2), np.nan)
    with np.errstate(invalid="ignore"):
        corners = [np.nanmin(np.where(np.isfinite(part), part, np.nan), axis=0, initial=np.inf)
                   for part in (xy, ends.reshape(-1, 2))]
        far = [np.nanmax(np.where(np.isfinite(part), part, np.nan), axis=0, initial=-np.inf)
               for part in (xy, ends.reshape(-1, 2))]
    origin = np.fmin(*corners)
    origin = np.where(np.isfinite(origin), origin, 0.0)
    extent = np.fmax(*far) - origin
    extent = np.where(extent > 0, extent, 1.0)
    xy -= origin
    junctions = merged.junctions
    pairs = np.unique(np.sort(junctions.rows, axis=1), axis=0) if len(junctions) else np.zeros((0, 2), dtype=np.intp)
    pairs = pairs[pairs[:, 0] != pairs[:, 1]]
    first, second = facing_ends(ends, pairs[:, 0], pairs[:, 1])
    links = np.stack([ends[pairs[:, 0], first], ends[pairs[:, 1], second]], axis=1) - origin
    rows_of_records = record_rows(connected, information)
    turn = np.append(np.append(alternating(pairs, len(information)), False)[rows_of_records], False)
    point_record = point_records(connected, field.matrix("points_in_rows", field.points.layout.read[:2]))
    kept = np.zeros(len(point_record), dtype=bool)
    kept[cast(np.ndarray, merged.source_row)] = True  # a merge by row's
    category = np.where(point_record >= 0, np.where(kept, KEPT, DROPPED) + turn[point_record], OUTSIDE).astype(np.uint8)
    return Scene(origin, extent, xy, category, ends - origin, pairs, links, junctions, connected, point_record,
                 rows_of_records, field.key_text, int(np.count_nonzero(kept)),
                 int(np.count_nonzero((point_record >= 0) & ~kept)))


def point_xy(field: Field) -> np.ndarray:
    """The points' x and y, as float64 (NaN where a narrow table lacks them)."""
    read = [*field.points.layout.read, None, None, None, None][2:4]
    return field.points.matrix(read)


def alternating(pairs: np.ndarray, count: int) -> np.ndarray:
    """Per row of `count`, one of two turns, different for the two rows of every pair where the
    rows and pairs allow it (lines of rows do; a ring of an odd number does not): the side of
    each row in the two-colouring of the graph the pairs make. Each row stands twice, once per
    turn, and a pair joins each row's one turn to the other row's other; the rows of a connected
    part then fall into two groups of these, told apart by their lowest member."""
    label = np.arange(2 * count)
    first, second = pairs[:, 0], pairs[:, 1]
    source = np.concatenate([first, first + count, second, second + count])
    target = np.concatenate([second + count, second, first + count, first])
    while True:
        # Each entry takes the lowest label of its neighbours, then that label's own label.
        lowest = label.copy()
        np.minimum.at(lowest, source, label[target])
        lowest = lowest[lowest]
        if np.array_equal(lowest, label):
            break
        label = lowest
    turn: np.ndarray = label[:count] > label[count:]
    return turn


def show_window(axes: Any, window: Window) -> None:
    """Sets a panel onto `window`, to scale."""
    low, high = corners(window)
    axes.set_xlim(low[0], high[0])
    axes.set_ylim(low[1], high[1])
    axes.set_aspect("equal")
    axes.set_autoscale_on(False)
    for axis in (axes.xaxis, axes.yaxis):
        axis.get_major_formatter().set_useOffset(False)


def draw_points(
    axes: Any, scene: Scene, window: Window, everything: bool = False, focus: tuple[int, int] | None = None
) -> None:
    """The points in a panel's window: as dots while they are fewer than the panel's pixels, else
    as an image of its pixels. `everything`: the window holds every point. With `focus`, a pair of
    row_information records, the points of other crop rows are drawn faint."""
    if everything:
        shown: np.ndarray | slice = slice(None)
    else:
        low, high = corners(window)
        x, y = scene.xy[:, 0], scene.xy[:, 1]
        shown = np.flatnonzero((x >= low[0]) & (x <= high[0]) & (y >= low[1]) & (y <= high[1]))
    xy = scene.xy[shown]
    # Each point's shade: 1 + its category, faint, or 1 + its category + that many more, in full;
    # the later one wins a pixel.
    shade = scene.category[shown] + 1
    if focus is None:
        shade += len(POINT_COLOURS)
    else:
        rows = np.append(scene.record_rows, -1)[scene.point_record[shown]]
        shade += len(POINT_COLOURS) * np.isin(rows, focus).astype(np.uint8)
    colors = require("matplotlib.colors", "plot", "drawing the picture")
    full = colors.to_rgba_array(POINT_COLOURS)
    palette = np.vstack([np.zeros(4), full * [1, 1, 1, FAINT], full])
    axes.apply_aspect()
    box = axes.get_window_extent()
    if len(xy) > box.width * box.height:
        draw_image(axes, xy, shade, palette, (int(box.width), int(box.height)))
        return
    # Dots shrink as they crowd: a few points stay visible, many stay apart.
    marker_size = float(np.clip(60 / np.sqrt(max(len(xy), 1)), 0.5, 6.0))
    for value in np.unique(shade):
        axes.plot(*xy[shade == value].T, ".", markersize=marker_size, color=palette[value], linestyle="none",
                  zorder=3)


def draw_image(axes: Any, xy: np.ndarray, shade: np.ndarray, palette: np.ndarray, pixels: tuple[int, int]) -> None:
    """The points as an image of the panel's pixels, each the colour in `palette` of the highest
    of its points' shades, clear (shade 0) where it has none."""
    (left, right), (bottom, top) = axes.get_xlim(), axes.get_ylim()
    size = max((right - left) / max(pixels[0], 1), (top - bottom) / max(pixels[1], 1))
    columns, rows = int(np.ceil((right - left) / size)), int(np.ceil((top - bottom) / size))
    image = np.zeros(rows * columns, dtype=np.uint8)
    for start in range(0, len(xy), BLOCK_POINTS):
        block = slice(start, start + BLOCK_POINTS)
        column = np.floor((xy[block, 0] - left) / size)
        row = np.floor((xy[block, 1] - bottom) / size)
        inside = (column >= 0) & (column < columns) & (row >= 0) & (row < rows)  # False for a NaN
        cell = (row[inside] * columns + column[inside]).astype(np.intp)
        block_shade = shade[block][inside]
        for value in np.unique(block_shade):
            cells = cell[block_shade == value]
            image[cells] = np.maximum(image[cells], value)
    axes.imshow(palette[image].reshape(rows, columns, 4), extent=(left, left + columns * size, bottom, bottom + rows * size),
                origin="lower", interpolation="nearest", zorder=3)
    axes.set_xlim(left, right)
    axes.set_ylim(bottom, top)


def draw_rows(
    axes: Any, scene: Scene, window: Window, *, line_width: float, only: tuple[int, int] | None = None
) -> None:
    """The crop rows that reach into `window` (or `only` that pair of them), each a line from
    endpoint 0 to 1 with a tick at each end, and their neighbour links between the facing ends, a
    diamond at each link's middle."""
    collections = require("matplotlib.collections", "plot", "drawing the picture")
    low, high = corners(window)

    def reaching(segments: np.ndarray) -> np.ndarray:
        with np.errstate(invalid="ignore"):
            reached: np.ndarray = segments[((segments.min(axis=1) <= high) & (segments.max(axis=1) >= low)).all(axis=1)]
        return reached

    if only is None:
        rows, links = reaching(scene.ends), reaching(scene.links)
    else:
        rows = scene.ends[list(only)]
        links = scene.links[(scene.pairs == sorted(only)).all(axis=1)]
    axes.add_collection(collections.LineCollection(rows, colors=ROW_COLOUR, linewidths=line_width, zorder=2))
    axes.plot(*rows.reshape(-1, 2).T, "|", color=ROW_COLOUR, markersize=4 * line_width + 4, linestyle="none",
              zorder=2)
    if len(links):
        # Linked ends often lie on one line with the rows: a mark between them shows the link.
        # Under the points: where rows meet, the points dropped there are what matters most.
        axes.add_collection(collections.LineCollection(links, colors=LINK_COLOUR, linewidths=line_width, zorder=2.5))
        axes.plot(*links.mean(axis=1).T, "D", color=LINK_COLOUR, markersize=2 * line_width + 2, linestyle="none",
                  zorder=2.5)


def corners(window: Window) -> tuple[np.ndarray, np.ndarray]:
    """The lower-left and upper-right corners of a window: its centre, and its half-size, one for
    both axes or one each."""
    centre, half_size = window
    return centre - half_size, centre + half_size


def legend_entries(scene: Scene, links: bool) -> tuple[list[Any], list[str]]:
    """The legend: what became of the points, with counts, the two colours of kept and of dropped
    points side by side; the crop rows and, where drawn, their links."""
    lines = require("matplotlib.lines", "plot", "drawing the picture")
    counts = np.bincount(scene.category, minlength=len(POINT_COLOURS))

    def dots(*colours: str) -> tuple[Any, ...]:
        return tuple(lines.Line2D([], [], marker="o", linestyle="none", markersize=6, color=colour) for colour in colours)

    handles: list[Any] = []
    labels: list[str] = []
    for colours, count, name in (
        ((OUTSIDE_COLOUR,), counts[OUTSIDE], "in no record's crop row"),
        (KEPT_COLOURS, counts[KEPT] + counts[KEPT + 1], "kept"),
        (DROPPED_COLOURS, counts[DROPPED] + counts[DROPPED + 1], "dropped"),
    ):
        if count:
            handles.append(dots(*colours))
            labels.append(f"{name} ({count:,})")
    handles.append(lines.Line2D([], [], color=ROW_COLOUR, marker="|", markersize=8))
    labels.append("crop row, endpoint 0 to 1 (the rows of a line take the two colours in turn)")
    if links and len(scene.links):
        handles.append(lines.Line2D([], [], color=LINK_COLOUR, marker="D", markersize=4))
        labels.append("neighbour link, between the facing ends")
    return handles, labels


def junction_windows(scene: Scene) -> list[tuple[tuple[np.ndarray, float], str, list[Any], tuple[int, int]]]:
    """(window, title, rows, pair) of the junctions that lost the most and of those whose rows both
    kept the most, one per pair of crop rows; a window frames the points the junction's lengths
    were measured over, `rows` names its two rows with their ends, `pair` is theirs in
    row_information."""
    junctions = scene.junctions
    spacing = junctions.plant_spacing if np.isfinite(junctions.plant_spacing) else 0.0
    chosen: dict[tuple[int, int], int] = {}
    for lengths in (junctions.lost, junctions.both_kept):
        wanted = len(chosen) + ZOOMED_JUNCTIONS // 2
        for junction in np.argsort(-np.nan_to_num(lengths, nan=-np.inf), kind="stable"):
            if len(chosen) == wanted or not np.isfinite(lengths[junction]):
                break
            chosen.setdefault(tuple(sorted(junctions.rows[junction].tolist())), int(junction))
    windows = []
    for junction in chosen.values():
        span = junctions.span[junction]
        middle = float(span.mean()) if np.isfinite(span).all() else 0.0
        reach = float(span[1] - span[0]) / 2 if np.isfinite(span).all() else 0.0
        centre = junctions.place[junction] - scene.origin + junctions.direction[junction] * middle
        half_size = ZOOM_MARGIN * max(reach, ZOOM_SPACINGS * spacing, 1e-6)
        record, slot = int(junctions.record[junction]), int(junctions.slot[junction])
        own = own_row_label(scene.connected, record, scene.key_text)
        neighbour = neighbour_row_label(scene.connected, record, slot, scene.key_text)
        title = (f"lost {junctions.lost[junction]:.3g}, both kept {junctions.both_kept[junction]:.3g}\n"
                 f"{own} meets {neighbour}")
        rows = [(own, scene.ends[junctions.rows[junction, 0]]), (neighbour, scene.ends[junctions.rows[junction, 1]])]
        own_row, neighbour_row = (int(row) for row in junctions.rows[junction])
        windows.append(((centre, half_size), title, rows, (own_row, neighbour_row)))
    return windows


def caption(scene: Scene) -> str:
    """Where the corner lies, to two decimals finer than the field's panel can show."""
    extent = float(scene.extent.max()) if np.isfinite(scene.extent).all() else 1.0
    decimals = max(0, 4 - int(np.floor(np.log10(max(extent, 1e-300)))))
    x, y = scene.origin
    return (f"x and y from the field's lower-left corner at ({x:.{decimals}f}, {y:.{decimals}f}), "
            "in the units of the field's own x and y")


def add_scale_bar(axes: Any) -> None:
    anchored = require("mpl_toolkits.axes_grid1.anchored_artists", "plot", "drawing the picture")
    low, high = axes.get_xlim()
    length = nice_length((high - low) / 5)
    axes.add_artist(anchored.AnchoredSizeBar(axes.transData, length, f"{length:g}", "lower right", pad=0.4,
                                             sep=3, frameon=True, size_vertical=0, color=ROW_COLOUR))


def nice_length(target: float) -> float:
    """1, 2 or 5 times a power of ten, at most `target`."""
    if not np.isfinite(target) or target <= 0:
        return 1.0
    power = 10.0 ** np.floor(np.log10(target))
    return float(max(step for step in (1, 2, 5) if step * power <= target * (1 + 1e-12)) * power)


def square(centre: np.ndarray, half_size: float) -> Any:
    patches = require("matplotlib.patches", "plot", "drawing the picture")
    return patches.Rectangle(tuple(centre - half_size), 2 * half_size, 2 * half_size, fill=False,
                             edgecolor=MARK_COLOUR, linewidth=1.5, zorder=5)


def place_letters(axes: Any, marks: list[tuple[str, np.ndarray]]) -> None:
    """Letters beside their marks, each at the first offset where it overlaps no letter before it."""
    renderer = axes.figure.canvas.get_renderer()
    placed: list[Any] = []
    for letter, spot in marks:
        for offset in LETTER_OFFSETS:
            text = axes.annotate(letter, spot, xytext=offset, textcoords="offset points", color=MARK_COLOUR,
                                 fontweight="bold", zorder=6)
            text.set_in_layout(False)
            box = text.get_window_extent(renderer)
            if not any(box.overlaps(other) for other in placed) or offset == LETTER_OFFSETS[-1]:
                placed.append(box)
                break
            text.remove()


def label_rows(axes: Any, rows: list[tuple[str, Any]], centre: np.ndarray, half_size: float) -> None:
    """Names each crop row on its line, as far as it can from the row's end at the junction (the two
    rows of a junction run from there in opposite directions), and nearer only where a label
    would overlap one placed before it."""
    renderer = axes.figure.canvas.get_renderer()
    reach = LABEL_REACH * half_size
    placed: list[Any] = []
    for name, ends in rows:
        if ends is None or not np.isfinite(ends).all():
            continue
        visible = clipped(ends, centre - reach, centre + reach)
        if visible is None:
            continue
        junction_end = min(ends, key=lambda xy: float(np.hypot(*(xy - centre))))
        near, far = sorted(visible, key=lambda xy: float(np.hypot(*(xy - junction_end))))
        for share in (1.0, 0.75, 0.5, 0.25, 0.0):
            text = axes.annotate(name, near + share * (far - near), ha="center", va="center", fontsize="small",
                                 color=ROW_COLOUR, zorder=6,
                                 bbox={"boxstyle": "round,pad=0.2", "facecolor": "white", "edgecolor": ROW_COLOUR,
                                       "linewidth": 0.5, "alpha": 0.85})
            text.set_in_layout(False)
            box = text.get_window_extent(renderer)
            if not any(box.overlaps(other) for other in placed) or share == 0.0:
                placed.append(box)
                break
            text.remove()


def clipped(ends: np.ndarray, low: np.ndarray, high: np.ndarray) -> tuple[np.ndarray, np.ndarray] | None:
    """The part of the segment `ends` (start, end) inside the box [low, high], or None."""
    start, end = ends
    along = end - start
    first, last = 0.0, 1.0
    for axis in range(2):
        if along[axis] == 0.0:
            if not low[axis] <= start[axis] <= high[axis]:
                return None
            continue
        enter, leave = sorted(((low[axis] - start[axis]) / along[axis], (high[axis] - start[axis]) / along[axis]))
        first, last = max(first, enter), min(last, leave)
    if not first <= last:
        return None
    return start + first * along, start + last * along


def stretch_window(scene: Scene, overview_pixels: tuple[float, float]) -> tuple[np.ndarray, float] | None:
    """(centre, half-size) of a window onto a few lines, when the lines lie closer together than
    the whole field's panel (about `overview_pixels` wide and high) can show apart; centred on the
    link nearest the field's middle."""
    spacing = line_spacing(scene)
    extent = scene.extent  # from the corner at (0, 0)
    if spacing is None or not spacing > 0 or not np.isfinite(extent).all():
        return None
    pixels_per_unit = min(overview_pixels[0] / max(extent[0], 1e-12), overview_pixels[1] / max(extent[1], 1e-12))
    if spacing * pixels_per_unit >= DENSE_PIXELS:
        return None
    middle = extent / 2
    spots = scene.links.mean(axis=1) if len(scene.links) else np.nanmean(scene.ends, axis=1)
    spots = spots[np.isfinite(spots).all(axis=1)]
    centre = spots[np.argmin(np.hypot(*(spots - middle).T))] if len(spots) else middle
    return centre, STRETCH_LINES * spacing / 2


def line_spacing(scene: Scene) -> float | None:
    """The usual distance from a crop row to the nearest row beside it that is not its neighbour
    (measured for a sample of rows), or None where no row has one beside it."""
    ends = scene.ends
    lined = np.flatnonzero(np.isfinite(ends).all(axis=(1, 2)) & (ends[:, 0] != ends[:, 1]).any(axis=1))
    if len(lined) < 2:
        return None
    middle = ends[lined].mean(axis=1)
    along = ends[lined, 1] - ends[lined, 0]
    half = np.hypot(*along.T) / 2
    direction = along / (2 * half)[:, None]
    sample = np.unique(np.linspace(0, len(lined) - 1, min(SPACING_SAMPLE, len(lined))).astype(np.intp))
    linked = set(map(tuple, scene.pairs.tolist()))
    nearest = []
    for row in sample:
        offset = middle - middle[row]
        across = np.abs(direction[row, 0] * offset[:, 1] - direction[row, 1] * offset[:, 0])
        beside = (np.abs(offset @ direction[row]) < half[row] + half) & (np.abs(direction @ direction[row]) > PARALLEL_COSINE)
        beside[row] = False
        candidates = np.flatnonzero(beside)
        for other in candidates[np.argsort(across[candidates], kind="stable")]:
            if tuple(sorted((int(lined[row]), int(lined[other])))) not in linked:
                nearest.append(float(across[other]))
                break
    return float(np.median(nearest)) if nearest else None
