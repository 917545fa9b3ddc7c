"""Fields through the module: one field merged into the arrays the module returns, into a file of
its own columns, or, as tables (or as points alone, whose field is built on the way), into a
DataFrame that names the record and the row of points_in_rows behind each surviving point (a
GeoDataFrame in the points' CRS where they have one). A field with a CRS is merged in metres, its
survivors taken from the user's own rows."""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import asdict, dataclass
from typing import TYPE_CHECKING, Any, SupportsFloat, SupportsIndex, cast

import numpy as np

from ._call import DEFAULT_TOLERANCE, call_merge, merge_arguments
from ._checks import checked_max_lost, warn_about_losses, warn_about_mistakes
from ._errors import FieldError
from ._extras import require
from ._field import Field, PathLike, field_from
from ._junctions import Junctions, PointSet, measure_junctions
from ._keys import point_records, record_layers, result_records
from ._origins import merge_with_origins
from .io.fields import field_for_outputs, is_path
from .io.geo import geo_output, with_geometry
from .io.outputs import MERGED_ARRAY, check_output_path, write_arrays, write_taken
from .io.storage import Location, location
from .tools.build import DEFAULT_LIMITS, NeighbourLimits, build_field, connect_points

if TYPE_CHECKING:
    import pandas

    from ._field import TableLike

ORIGIN_COLUMNS = ("record", "source_row")
# The arrays of an .npz output that name the keys whose codes its merged points hold.
KEY_LOOKUPS = ("row_key_1_values", "row_key_2_values")


@dataclass(frozen=True)
class MergedRows:
    """The rows a merge of a field returns, in its order: the row of points_in_rows that each
    copies, the record that kept it, and with a full merge the rows of the points' float64 array,
    each None where it was not asked for; and what the merge kept at each junction."""

    source_row: np.ndarray | None
    record: np.ndarray | None
    points: np.ndarray | None
    junctions: Junctions

    def __len__(self) -> int:
        return len(self.source_row if self.source_row is not None else cast(np.ndarray, self.points))


def merge_rows(
    field: Field,
    tolerance: float,
    num_threads: int,
    *,
    records_wanted: bool = False,
    full: bool = False,
    by_row: bool = True,
    max_lost: float | None = None,
) -> MergedRows:
    """Merges the field, after warning about its mistakes: `full`, with the float64 rows of its
    points as the module returns them; `by_row`, with the row of points_in_rows behind each. Then
    measures every junction from the survivors, and warns when one lost more than `max_lost`.

    A full merge not wanted by row, of a field whose records each have a crop row of their own and
    that decides in its own units, is one call of the module on the field's arrays, whose result
    it is, and needs no copy of the points: each survivor's crop row tells its record. Any other
    passes the module only the columns that the merge reads, with each point's row number, and
    takes a full merge's rows by those numbers. So does a merge that decides in metres other than
    the field's own units: its x and y are moved into that frame (the junctions are measured
    there), and the rows it returns are the field's own."""
    frame = field.frame
    connected, information = field["connected_crop_rows"], field.metric("row_information")
    shared_crop_rows = len(record_layers(connected)) > 1
    if full and not by_row and not shared_crop_rows and frame.identity:
        points = field["points_in_rows"]
        read_points = points[:, : len(field.points.layout.read)]
        point_record = checked_records(field, tolerance, read_points)
        with field.keys_named():
            merged = call_merge(connected, points, information, tolerance, num_threads)
        survivors = PointSet.of(merged[:, : read_points.shape[1]], result_records(connected, merged))
        junctions = measured(field, information, read_points, point_record, survivors, max_lost)
        return MergedRows(None, None, merged, junctions)
    carrier = field.carrier()
    read_points = carrier.read_points()
    point_record = checked_records(field, tolerance, read_points)
    carrier.to_metres(frame)  # read_points, a view of the carrier, move with it
    with field.keys_named():
        record, rows = merge_with_origins(connected, carrier, information, tolerance, num_threads, records_wanted)
    source_row = carrier.source_rows(rows)
    if shared_crop_rows:
        # Records that share a crop row may each keep a point: it was kept once.
        kept = np.zeros(len(read_points), dtype=bool)
        kept[source_row] = True
        survivors = PointSet.of(read_points[kept], point_record[kept])
    else:
        survivors = PointSet.of(rows, result_records(connected, rows))
    junctions = measured(field, information, read_points, point_record, survivors, max_lost)
    return MergedRows(source_row, record, rows_of(field["points_in_rows"], source_row) if full else None, junctions)


def rows_of(matrix: np.ndarray, rows: np.ndarray) -> np.ndarray:
    """matrix[rows] as a C-ordered array, taken one column at a time: a field's matrix is laid out
    by column and a merge's survivors come in crop-row order, so a gather of whole rows touches as
    many far-apart places per row as there are columns, where one column at a time reads one."""
    taken = np.empty((len(rows), matrix.shape[1]), dtype=matrix.dtype)
    for column in range(matrix.shape[1]):
        np.take(matrix[:, column], rows, out=taken[:, column])
    return taken


def checked_records(field: Field, tolerance: float, read_points: np.ndarray) -> np.ndarray:
    """Each point's record (-1 for none), after warning about the field's mistakes."""
    point_record = point_records(field["connected_crop_rows"], read_points)
    warn_about_mistakes(field, tolerance, read_points, point_record)
    return point_record


def measured(
    field: Field,
    information: np.ndarray,
    read_points: np.ndarray,
    point_record: np.ndarray,
    survivors: PointSet,
    max_lost: float | None,
) -> Junctions:
    """What a merge of the field kept at each junction (`information`: its row_information in the
    frame the merge decides in), warning where one lost more than `max_lost`."""
    junctions = measure_junctions(
        field["connected_crop_rows"], information, PointSet.of(read_points, point_record), survivors
    )
    warn_about_losses(field, junctions, max_lost)
    return junctions


def merge_field(
    source: Field | Mapping[str, TableLike] | PathLike,
    output: PathLike | None = None,
    *,
    tolerance: SupportsFloat | SupportsIndex = DEFAULT_TOLERANCE,
    num_threads: SupportsIndex = 0,
    columns: Mapping[str, str] | None = None,
    max_gap: float = DEFAULT_LIMITS.max_gap,
    max_angle: float = DEFAULT_LIMITS.max_angle,
    max_offset: float = DEFAULT_LIMITS.max_offset,
    max_lost: SupportsFloat | None = None,
    crs: object = None,
    storage_options: Mapping[str, Any] | None = None,
) -> np.ndarray:
    """Merges one field and returns the module's result; writes the merged points too, if asked.

    Parameters
    ----------
    source : path-like, str, Field or mapping
        The field: a path or URL that `read_field` reads, a `Field`, or a mapping of the three table
        names to tables. A path to points alone (a points table, or a folder or ``.npz`` file
        without ``connected_crop_rows``) is built into its field first, as `build_field` builds
        it with `max_gap`, `max_angle` and `max_offset`.
    output : path-like or str, optional
        Where to write the merged points (a path, or a URL of an object store); its suffix picks the format. ``.parquet`` (GeoParquet
        where the points have a geometry or a CRS), ``.csv`` and ``.gpkg`` hold every column of
        the points table under its own name and type; ``.npz`` holds the returned array.
    tolerance : float, default 0.1
        The margin of each trim, in the units of x and y (metres where the field has a CRS);
        NaN is refused with `ValueError`.
    num_threads : int, default 0
        Threads of the merge; 0 takes the count from the environment. Below 0 or above
        2**64 - 1 is refused with `OverflowError`.
    columns : mapping of str to str, optional
        Documented column names (``row_key_1``, ``x``, ...) mapped to the tables' own.
    max_gap : float, default 1.0
        The widest gap between two crop rows of a line that still makes them neighbours.
    max_angle : float, default 10.0
        The largest difference in direction, in degrees, between two neighbours.
    max_offset : float, default 0.2
        How far each of two facing ends may lie from the other row's line.
    max_lost : float, optional
        The length a junction may lose, a stretch that neither crop row kept, before the field is
        warned of (`FieldWarning`); by default 10 plant spacings. Negative or NaN is refused with
        `ValueError`.
    crs : object, optional
        The field's coordinate reference system where its points have none (anything pyproj
        reads, such as ``"EPSG:32631"``); with one, the tolerance and the limits are metres. One
        that contradicts the points' own is refused with `FieldError`.
        The rows returned are then the field's own rows that the merge in metres keeps.
    storage_options : mapping, optional
        Options of the object store's file system where a path is a URL (s3fs's ``key``,
        ``secret``, ``endpoint_url``, ...); by default its credentials come from the environment.

    Returns
    -------
    ndarray
        Exactly what `_native.merge_points_removing_overlap` returns for the field's arrays:
        every surviving point, record by record, in float64.

    Raises
    ------
    FieldError
        The field or an output cannot be used: a table missing, a column that is not numeric, an
        output that would replace one of the field's own files (refused before anything is
        read). `FieldNotFoundError` for a path that does not exist, `OutputError` for an output
        that cannot be written.
    MergeError
        The merge itself failed; its message says what to fix.
    MissingExtraError
        A format needs an extra that is not installed.

    Warns
    -----
    FieldWarning
        For each mistake that merges without an error but most likely not as meant (see
        `check_field`), and for a junction that lost more than `max_lost`.

    See Also
    --------
    merge_points : Points alone in, the survivors as a DataFrame out.
    merge_fields : Many fields on Dask.

    Examples
    --------
    Two crop rows of one line along x, (1, 1) from 0 to 10 and (2, 1) from 9 to 20, a point every
    0.5; their field built from the points alone:

    >>> import numpy as np
    >>> import crop_row_merge as crm
    >>> x = np.r_[np.linspace(0, 10, 21), np.linspace(9, 20, 23)]
    >>> points = np.column_stack([np.repeat([1.0, 2.0], [21, 23]), np.ones(44), x, np.zeros(44)])
    >>> field = crm.build_field(points)
    >>> merged = crm.merge_field(field)
    >>> merged.shape
    (42, 4)

    Each row dropped the one point that lay past the junction's midpoint, x = 9.5. With an
    output, the merged points are written too:

    >>> merged = crm.merge_field(field, "merged.parquet")
    >>> import pandas as pd
    >>> pd.read_parquet("merged.parquet").shape
    (42, 4)
    """
    limits = NeighbourLimits(max_gap, max_angle, max_offset)
    merge = plan_merge(source, output, tolerance=tolerance, num_threads=num_threads, columns=columns, limits=limits,
                       max_lost=max_lost, crs=crs, storage_options=storage_options)
    return cast(np.ndarray, merge.run(full=True).kept.points)  # a full merge's


@dataclass(frozen=True)
class MergeOutcome:
    """What one merge of a field did: the rows it kept, and the size of its output."""

    kept: MergedRows
    output_bytes: int | None


@dataclass(frozen=True)
class PlannedMerge:
    """One field's merge, its arguments and output checked and the field read, before it runs."""

    field: Field
    output: Location | None
    tolerance: float
    num_threads: int
    max_lost: float | None = None

    def run(self, full: bool = False, tag: str = "") -> MergeOutcome:
        """Merges the field (`full`: with the float64 rows of its points, as an .npz output has
        them) and writes the output. Raises MergeError when the merge fails, OSError when the
        output cannot be written."""
        kept = self.merged(full)
        return MergeOutcome(kept, self.write(kept, tag))

    def merged(self, full: bool = False) -> MergedRows:
        """The merge alone, for a caller that decides whether its output is written."""
        table_output = self.output is not None and self.output.suffix != ".npz"
        return merge_rows(self.field, self.tolerance, self.num_threads, full=full or not table_output,
                          by_row=table_output, max_lost=self.max_lost)

    def write(self, kept: MergedRows, tag: str = "") -> int | None:
        """Writes the merged rows to the output, if there is one; returns its size."""
        return write_merged(self.output, self.field, kept, tag) if self.output is not None else None


def plan_merge(
    source: Field | Mapping[str, TableLike] | PathLike | Location,
    output: PathLike | Location | None,
    *,
    tolerance: SupportsFloat | SupportsIndex,
    num_threads: SupportsIndex,
    columns: Mapping[str, str] | None,
    limits: NeighbourLimits = DEFAULT_LIMITS,
    max_lost: SupportsFloat | None = None,
    crs: object = None,
    storage_options: Mapping[str, Any] | None = None,
) -> PlannedMerge:
    """The first steps of every merge of one field, in order: the arguments checked as the
    module checks them, the output checked against the field's files, and the field read (built,
    for points alone, within `limits`). Raises FieldError (or MissingExtraError) for what makes
    the field or the output unusable."""
    tolerance, num_threads = merge_arguments(tolerance, num_threads)
    limits.checked()
    limit = checked_max_lost(max_lost)
    if output is not None:
        output = location(output, storage_options)
        check_output_path(output)
    field = field_for_outputs(source, [] if output is None else [output], columns, limits, crs, storage_options)
    if output is not None and output.suffix != ".npz":
        require("pyarrow", "io", f"writing {output.name}")
    if output is not None and output.suffix == ".gpkg":
        require("pyogrio", "geo", f"writing {output.name}")
        if geo_output(field) is None:
            raise FieldError(f"{output}: a GeoPackage holds points as geometry, and this field's points have "
                             "neither a geometry column nor a CRS to make one from x and y (give one with --crs)")
    return PlannedMerge(field, output, tolerance, num_threads, limit)


def write_merged(path: Location, field: Field, kept: MergedRows, tag: str = "") -> int:
    """Writes the merged points in the format that the path's suffix names and returns the file's
    size: Parquet and CSV take the rows of the points table, every column as it came; .npz holds
    the float64 array of its numeric columns, which a full merge made."""
    check_output_path(path)
    if path.suffix == ".npz":
        if kept.points is None:
            raise ValueError("an .npz output holds the rows of a full merge")
        return write_arrays(path, {MERGED_ARRAY: kept.points, **key_lookups(field)}, tag)
    if kept.source_row is None:
        raise ValueError("a table output takes the rows of the points table by their row numbers")
    require("pyarrow", "io", f"writing {path.name}")
    points = field.points
    keys = [points.names[i] for i in points.layout.read[:2] if i is not None]
    take = points.arrow
    geo = geo_output(field)
    if geo is not None:
        take = with_geometry(take, geo, path.suffix, kept.source_row)
    return write_taken(path, take, kept.source_row, tag, keys, geo)


def key_lookups(field: Field) -> dict[str, np.ndarray]:
    """For a field whose keys reach the module as codes, the arrays that an .npz output of its
    merged points holds beside them: the key that each code stands for, by key."""
    codes = field.key_codes
    if codes is None:
        return {}
    return {name: codes.lookup(index) for index, name in enumerate(KEY_LOOKUPS)}


def left_out_of_npz(field: Field) -> list[str]:
    """The points' columns that an .npz output cannot hold, not being numbers."""
    points = field.points
    return [points.names[i] for i in points.other_columns() if not points.is_numeric(i)]


def merge_tables(
    connected_crop_rows: TableLike,
    points_in_rows: TableLike,
    row_information: TableLike,
    *,
    tolerance: SupportsFloat | SupportsIndex = DEFAULT_TOLERANCE,
    num_threads: SupportsIndex = 0,
    columns: Mapping[str, str] | None = None,
    max_lost: SupportsFloat | None = None,
    crs: object = None,
) -> pandas.DataFrame:
    """Merges three tables into a DataFrame of the survivors, each naming its record and source row.

    Parameters
    ----------
    connected_crop_rows, points_in_rows, row_information : ndarray, DataFrame, GeoDataFrame or Table
        The field's three tables, read by their documented column names or by position.
    tolerance : float, default 0.1
        The margin of each trim, in the units of x and y (metres where the field has a CRS);
        NaN is refused with `ValueError`.
    num_threads : int, default 0
        Threads of the merge; 0 takes the count from the environment. Below 0 or above
        2**64 - 1 is refused with `OverflowError`.
    columns : mapping of str to str, optional
        Documented column names (``row_key_1``, ``x``, ...) mapped to the tables' own.
    max_lost : float, optional
        The length a junction may lose, a stretch that neither crop row kept, before the field is
        warned of (`FieldWarning`); by default 10 plant spacings. Negative or NaN is refused with
        `ValueError`.
    crs : object, optional
        The field's coordinate reference system where its points have none (anything pyproj
        reads, such as ``"EPSG:32631"``); with one, the tolerance and the limits are metres. One
        that contradicts the points' own is refused with `FieldError`.
        Where the points have a CRS (a GeoDataFrame's, or this one), the survivors are a
        GeoDataFrame in it.

    Returns
    -------
    DataFrame
        The survivors in the order the module returns them: every column of `points_in_rows`
        under its own name and type (the documented names for an array), then ``record``, the
        row of `connected_crop_rows` that kept the point, and ``source_row``, the position of the
        row of `points_in_rows` it copies, so that the result joins back to the user's data.

    Raises
    ------
    FieldError
        A table cannot be used.
    MergeError
        The merge itself failed.

    Warns
    -----
    FieldWarning
        As `merge_field` warns.

    Examples
    --------
    Two crop rows of one line along x, (1, 1) from 0 to 10 and (2, 1) from 9 to 20, a point every
    0.5; their field built from the points alone:

    >>> import numpy as np
    >>> import crop_row_merge as crm
    >>> x = np.r_[np.linspace(0, 10, 21), np.linspace(9, 20, 23)]
    >>> points = np.column_stack([np.repeat([1.0, 2.0], [21, 23]), np.ones(44), x, np.zeros(44)])
    >>> field = crm.build_field(points)
    >>> survivors = crm.merge_tables(*field.values())
    >>> survivors.shape
    (42, 6)
    >>> survivors.columns.tolist()
    ['row_key_1', 'row_key_2', 'x', 'y', 'record', 'source_row']
    """
    require("pandas", "io", "merge_tables")
    tolerance, num_threads = merge_arguments(tolerance, num_threads)
    limit = checked_max_lost(max_lost)
    field = field_from(
        {"connected_crop_rows": connected_crop_rows, "points_in_rows": points_in_rows, "row_information": row_information},
        columns, crs,
    )
    return survivors(field, tolerance, num_threads, limit)


def merge_points(
    points: TableLike | PathLike,
    *,
    row_information: TableLike | None = None,
    tolerance: SupportsFloat | SupportsIndex = DEFAULT_TOLERANCE,
    num_threads: SupportsIndex = 0,
    columns: Mapping[str, str] | None = None,
    max_gap: float = DEFAULT_LIMITS.max_gap,
    max_angle: float = DEFAULT_LIMITS.max_angle,
    max_offset: float = DEFAULT_LIMITS.max_offset,
    max_lost: SupportsFloat | None = None,
    crs: object = None,
    storage_options: Mapping[str, Any] | None = None,
) -> pandas.DataFrame:
    """Merges points alone: builds their field, merges it and returns the survivors.

    Parameters
    ----------
    points : ndarray, DataFrame, GeoDataFrame, Table, path-like or str
        A points table (keys, x and y by name or by position, and any columns of your own), or a
        path or URL of one as `merge_field` takes it.
    row_information : ndarray, DataFrame or Table, optional
        Crop rows' ends and third points to use as they are, where the table has them.
    tolerance : float, default 0.1
        The margin of each trim, in the units of x and y (metres where the field has a CRS);
        NaN is refused with `ValueError`.
    num_threads : int, default 0
        Threads of the merge; 0 takes the count from the environment. Below 0 or above
        2**64 - 1 is refused with `OverflowError`.
    columns : mapping of str to str, optional
        Documented column names (``row_key_1``, ``x``, ...) mapped to the tables' own.
    max_gap : float, default 1.0
        The widest gap between two crop rows of a line that still makes them neighbours.
    max_angle : float, default 10.0
        The largest difference in direction, in degrees, between two neighbours.
    max_offset : float, default 0.2
        How far each of two facing ends may lie from the other row's line.
    max_lost : float, optional
        The length a junction may lose, a stretch that neither crop row kept, before the field is
        warned of (`FieldWarning`); by default 10 plant spacings. Negative or NaN is refused with
        `ValueError`.
    crs : object, optional
        The field's coordinate reference system where its points have none (anything pyproj
        reads, such as ``"EPSG:32631"``); with one, the tolerance and the limits are metres. One
        that contradicts the points' own is refused with `FieldError`.
    storage_options : mapping, optional
        Options of the object store's file system where a path is a URL (s3fs's ``key``,
        ``secret``, ``endpoint_url``, ...); by default its credentials come from the environment.

    Returns
    -------
    DataFrame
        The survivors as `merge_tables` returns them: every column of the points under its own
        name and type, then ``record`` and ``source_row``.

    Raises
    ------
    FieldError
        The points cannot be used (see `merge_field`).
    MergeError
        The merge itself failed.

    Warns
    -----
    FieldWarning
        As `build_field` and `merge_field` warn.

    Examples
    --------
    >>> import numpy as np
    >>> import pandas as pd
    >>> import crop_row_merge as crm
    >>> x = np.r_[np.linspace(0, 10, 21), np.linspace(9, 20, 23)]
    >>> points = pd.DataFrame({"row_key_1": np.repeat([1, 2], [21, 23]), "row_key_2": 1,
    ...                        "x": x, "y": 0.0, "id": np.arange(44)})
    >>> survivors = crm.merge_points(points)
    >>> len(survivors), survivors.columns.tolist()
    (42, ['row_key_1', 'row_key_2', 'x', 'y', 'id', 'record', 'source_row'])
    >>> survivors.iloc[19:22]
        row_key_1  row_key_2     x    y  id  record  source_row
    19          1          1   9.5  0.0  19       0          19
    20          2          1   9.5  0.0  22       1          22
    21          2          1  10.0  0.0  23       1          23
    """
    require("pandas", "io", "merge_points")
    tolerance, num_threads = merge_arguments(tolerance, num_threads)
    limits = NeighbourLimits(max_gap, max_angle, max_offset).checked()
    limit = checked_max_lost(max_lost)
    if is_path(points):
        if row_information is not None:
            raise ValueError("row_information comes with points given as a table, not with a path")
        field = connect_points(location(points, storage_options), columns or {}, limits, crs)
    else:
        field = build_field(points, row_information=row_information, columns=columns, crs=crs, **asdict(limits))
    return survivors(field, tolerance, num_threads, limit)


def survivors(field: Field, tolerance: float, num_threads: int, max_lost: float | None) -> pandas.DataFrame:
    """The points that a merge of the field keeps, each row as it came, then its record and its
    row of points_in_rows."""
    names = field.points.names
    for name in ORIGIN_COLUMNS:
        if name in names:
            raise FieldError(f"points_in_rows already has a column named {name!r}")
    kept = merge_rows(field, tolerance, num_threads, records_wanted=True, max_lost=max_lost)
    source_row = cast(np.ndarray, kept.source_row)  # a merge by row's
    frame = field.points.frame().iloc[source_row].reset_index(drop=True)
    frame["record"] = kept.record
    frame["source_row"] = source_row
    return geo_frame(field, frame, source_row)


def geo_frame(field: Field, frame: pandas.DataFrame, source_row: np.ndarray) -> pandas.DataFrame:
    """The survivors as a GeoDataFrame in the points' CRS where they have one: their geometry column
    read from its own WKB or WKT, in its place (made from x and y, last, where they had none); any
    other frame as it is."""
    geo = geo_output(field)
    if geo is None or field.crs is None:
        return frame
    geopandas = require("geopandas", "geo", "survivors with a CRS")
    if isinstance(frame, geopandas.GeoDataFrame):
        return frame
    if geo.made:
        geometry = geopandas.GeoSeries(geopandas.points_from_xy(geo.x[source_row], geo.y[source_row]))
    elif pandas_is_text(frame[geo.name]):
        geometry = geopandas.GeoSeries.from_wkt(frame[geo.name])
    else:
        geometry = geopandas.GeoSeries.from_wkb(frame[geo.name])
    return geopandas.GeoDataFrame(frame.assign(**{geo.name: geometry}), geometry=geo.name, crs=field.crs)


def pandas_is_text(series: pandas.Series) -> bool:
    return bool(len(series)) and isinstance(series.iloc[0], str)
