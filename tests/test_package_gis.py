"""Fields as GIS tools keep them: a field team's detections of known plants in every GIS format and
in GeoDataFrames, in UTM metres and in degrees, through connect and merge on the command line and
the API: every plant kept, few twice, each survivor's geometry its own to the bit, and the output in
the input's CRS as GeoPandas and DuckDB read it; degrees without a CRS warned about; other CRSs
decided in metres."""

from __future__ import annotations

import json
import pathlib
import sys
import warnings

import duckdb
import geopandas as gpd
import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.csv
import pyarrow.parquet
import pyogrio
import pyproj
import pytest
import shapely

from crop_row_merge import FieldWarning, build_field, merge_field, merge_fields, merge_points, read_field
from package_support import run_command

sys.path.insert(0, str(pathlib.Path(__file__).parents[1] / "examples"))
from synthetic_field import make_planted_field  # noqa: E402

# A corner of a field in UTM zone 32 north (near 9 degrees east, 45.5 north), and one in zone 18
# north (New York), where a state plane in US feet is at home.
ZONE_32 = ("EPSG:32632", (500_012.3, 5_040_047.6))
ZONE_18 = ("EPSG:32618", (586_000.4, 4_507_000.7))
# Plants detected twice that the merge may keep, of all plants: each junction keeps the few
# within the tolerance of its midpoint.
TWICE_SHARE = 0.03


@pytest.fixture(scope="module")
def plants():
    """A team's detections in UTM metres: keys, an id per detection and the plant it saw."""
    field = make_planted_field(6, 4, row_length=8.0, overlap=0.8, plant_spacing=0.1, direction=(1.0, 0.4), seed=5)
    points = field["points_in_rows"]
    return points, np.arange(len(points))


def detections(plants, crs, zone=ZONE_32):
    """The detections as a GeoDataFrame in `crs`, made in the UTM zone `zone` names."""
    points, ids = plants
    utm, corner = zone
    frame = gpd.GeoDataFrame(
        {"line": points[:, 0].astype(np.int64), "segment": points[:, 1].astype(np.int64), "detection": ids,
         "plant": points[:, 4].astype(np.int64)},
        geometry=gpd.points_from_xy(points[:, 2] + corner[0], points[:, 3] + corner[1]), crs=utm,
    )
    return frame.to_crs(crs)


def assert_plants_kept(plants, detection_ids):
    """Every plant survives, and few of them twice."""
    points = plants[0]
    kept = points[np.asarray(detection_ids, dtype=np.int64), 4].astype(np.int64)
    every = np.unique(points[:, 4].astype(np.int64))
    counts = np.bincount(kept, minlength=every.max() + 1)[every]
    assert (counts >= 1).all(), f"{int((counts == 0).sum())} plants lost"
    assert (counts > 1).sum() <= TWICE_SHARE * len(every), f"{int((counts > 1).sum())} plants kept twice"


def input_coordinates(path: pathlib.Path):
    """The x and y of each detection as its file holds them, by detection id."""
    if path.suffix == ".parquet":
        table = pyarrow.parquet.read_table(path)
        geometry = table.column("geometry")
    else:
        _, table = pyogrio.read_arrow(path)
        geometry = table.column(table.num_columns - 1)
    xy = shapely.get_coordinates(shapely.from_wkb(geometry.to_numpy(zero_copy_only=False)))
    order = np.argsort(table.column("detection").to_numpy())
    return xy[order]


def assert_own_geometry(xy_by_id, ids, geometry):
    """Each survivor's x and y are its input's, bit for bit."""
    kept = shapely.get_coordinates(np.asarray(geometry))
    assert np.array_equal(kept.view(np.uint64), xy_by_id[np.asarray(ids, dtype=np.int64)].view(np.uint64))


def duckdb_crs(path: pathlib.Path) -> pyproj.CRS:
    """The CRS of a GeoParquet file as DuckDB reads it: plain Parquet, its `geo` metadata."""
    connection = duckdb.connect()
    try:
        (value,), = connection.execute(
            "SELECT value FROM parquet_kv_metadata(?) WHERE key = 'geo'", [str(path)]
        ).fetchall()
        rows = connection.execute("SELECT count(*) FROM read_parquet(?)", [str(path)]).fetchone()[0]
    finally:
        connection.close()
    metadata = json.loads(value)
    assert rows == pyarrow.parquet.read_metadata(path).num_rows
    assert metadata["version"] == "1.1.0"
    return pyproj.CRS.from_json_dict(metadata["columns"][metadata["primary_column"]]["crs"])


def write_points(frame, path: pathlib.Path) -> None:
    if path.suffix == ".parquet":
        frame.to_parquet(path)
    else:
        frame.to_file(path)


FORMATS = [".gpkg", ".shp", ".fgb", ".geojson", ".parquet"]
CRSS = ["EPSG:32632", "EPSG:4326"]


@pytest.mark.parametrize("crs", CRSS)
@pytest.mark.parametrize("suffix", FORMATS)
def test_a_teams_points_in_each_format_and_crs_merge_on_the_command_line(tmp_path, plants, suffix, crs):
    given = detections(plants, crs)
    points = tmp_path / f"points{suffix}"
    write_points(given, points)
    xy = input_coordinates(points)

    done = run_command("connect", points.name, "-o", "field", cwd=tmp_path)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    assert "crop rows without a neighbour: 0" in done.stdout
    assert read_field(tmp_path / "field").crs.equals(given.crs)
    for source, output in [("field", "merged.parquet"), (points.name, "merged.gpkg")]:
        done = run_command("merge", source, "-o", output, cwd=tmp_path)
        assert done.returncode == 0 and done.stderr == "", done.stderr

    merged = gpd.read_parquet(tmp_path / "merged.parquet")
    assert_plants_kept(plants, merged["detection"])
    assert_own_geometry(xy, merged["detection"], merged.geometry)
    assert merged.crs.equals(given.crs) and duckdb_crs(tmp_path / "merged.parquet").equals(given.crs)
    if suffix == ".parquet":  # the user's own WKB, byte for byte
        source = pyarrow.parquet.read_table(points)
        taken = source.column("geometry").take(pa.array(merged["detection"].to_numpy()))
        assert pyarrow.parquet.read_table(tmp_path / "merged.parquet").column("geometry").equals(taken)

    packaged = gpd.read_file(tmp_path / "merged.gpkg")
    assert packaged.crs.equals(given.crs)
    assert sorted(packaged["detection"]) == sorted(merged["detection"])
    assert_own_geometry(xy, packaged["detection"], packaged.geometry)


@pytest.mark.parametrize("crs", CRSS)
@pytest.mark.parametrize("suffix", [*FORMATS, "GeoDataFrame"])
def test_a_teams_points_in_each_format_and_crs_merge_through_the_api(tmp_path, plants, suffix, crs):
    given = detections(plants, crs)
    if suffix == "GeoDataFrame":
        source = given
        xy = shapely.get_coordinates(given.geometry.values)
    else:
        source = tmp_path / f"points{suffix}"
        write_points(given, source)
        xy = input_coordinates(source)
    survivors = merge_points(source)
    assert isinstance(survivors, gpd.GeoDataFrame) and survivors.crs.equals(given.crs)
    assert_plants_kept(plants, survivors["detection"])
    assert_own_geometry(xy, survivors["detection"], survivors.geometry)
    # The field's rows, as merge_field returns them, are the field's own: x and y in its CRS.
    merged = merge_field(build_field(given))
    assert np.array_equal(np.sort(merged[:, 2]), np.sort(xy[survivors["detection"].to_numpy(), 0]))


@pytest.mark.parametrize(
    "crs",
    ["EPSG:3857", "EPSG:2263", "EPSG:4269"],
    ids=["web mercator, scale 1.3", "state plane in US feet", "NAD83 degrees"],
)
def test_other_crss_decide_in_metres(plants, crs):
    """Web Mercator, feet and other degrees merge as the same points in their UTM zone do."""
    in_metres = merge_points(detections(plants, ZONE_18[0], ZONE_18))
    assert_plants_kept(plants, in_metres["detection"])
    survivors = merge_points(detections(plants, crs, ZONE_18))
    assert_plants_kept(plants, survivors["detection"])
    same = np.intersect1d(survivors["detection"], in_metres["detection"]).size
    assert same >= 0.998 * len(in_metres) and abs(len(survivors) - len(in_metres)) <= 0.002 * len(in_metres)


def test_degrees_without_a_crs_are_warned_about_and_merge_right_with_crs_4326(tmp_path, plants):
    given = detections(plants, "EPSG:4326")
    table = pa.table({"row_key_1": given["line"], "row_key_2": given["segment"], "x": given.geometry.x,
                      "y": given.geometry.y, "detection": given["detection"]})
    pyarrow.csv.write_csv(table, tmp_path / "points.csv")

    done = run_command("merge", "points.csv", "-o", "blind.parquet", cwd=tmp_path)
    assert done.returncode == 0
    assert "look like degrees of longitude and latitude" in done.stderr and "--crs EPSG:4326" in done.stderr
    blind = pyarrow.parquet.read_table(tmp_path / "blind.parquet")
    assert blind.num_rows == len(given)  # a tolerance of 0.1 degrees: every junction keeps everything

    done = run_command("merge", "points.csv", "-o", "merged.parquet", "--crs", "EPSG:4326", cwd=tmp_path)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    merged = gpd.read_parquet(tmp_path / "merged.parquet")
    assert_plants_kept(plants, merged["detection"])
    assert merged.crs.equals(pyproj.CRS("EPSG:4326"))
    # x and y stay the user's columns, and the geometry is made of them.
    assert np.array_equal(merged["x"].to_numpy(), merged.geometry.x.to_numpy())

    summary = merge_fields([tmp_path / "points.csv"], tmp_path / "out", workers=1)
    assert summary["status"].tolist() == ["warned"] and "--crs EPSG:4326" in summary["warnings"][0]
    with warnings.catch_warnings():
        warnings.simplefilter("error", FieldWarning)
        merge_points(tmp_path / "points.csv", crs="EPSG:4326")


def test_junctions_and_pictures_of_points_in_degrees_are_measured_in_metres(tmp_path, plants):
    given = detections(plants, "EPSG:4326")
    table = pa.table({"row_key_1": given["line"], "row_key_2": given["segment"], "x": given.geometry.x,
                      "y": given.geometry.y})
    pyarrow.csv.write_csv(table, tmp_path / "points.csv")
    done = run_command("connect", "points.csv", "-o", "field", "--crs", "EPSG:4326", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    done = run_command("junctions", "field", "-o", "junctions.csv", cwd=tmp_path)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    report = pd.read_csv(tmp_path / "junctions.csv")
    # Metres, not degrees: both rows keep about 2 x tolerance around a junction, nobody loses one.
    assert len(report) > 0 and report["both_kept_m"].between(0.01, 1.0).all() and (report["lost_m"] < 0.5).all()
    assert report["row_dropped"].sum() > 0
    on_csv = run_command("junctions", "points.csv", "-o", "from-points.csv", "--crs", "EPSG:4326", cwd=tmp_path)
    assert on_csv.returncode == 0, on_csv.stderr
    done = run_command("plot", "field", "-o", "field.png", "--crs", "EPSG:4326", cwd=tmp_path)
    assert done.returncode == 0 and done.stderr == "", done.stderr


def test_the_crs_stays_with_the_field_and_csv_holds_the_points_as_exact_wkt(tmp_path, plants):
    given = detections(plants, "EPSG:4326")
    given.to_file(tmp_path / "points.gpkg")
    xy = input_coordinates(tmp_path / "points.gpkg")
    for output, format in [("field.npz", "parquet"), ("tables", "csv")]:
        done = run_command("connect", "points.gpkg", "-o", output, "--format", format, cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        assert read_field(tmp_path / output).crs.equals(given.crs)
    # GeoPackage's geometry column keeps its name, "geom", recorded for the CSV's WKT to be found by.
    assert pyarrow.csv.read_csv(tmp_path / "tables" / "points_in_rows.csv").column("geom")[0].as_py().startswith(
        "POINT (")

    done = run_command("merge", "tables", "-o", "merged.csv", cwd=tmp_path)
    assert done.returncode == 0
    assert done.stderr == "crop-row-merge: merged.csv holds no CRS, which CSV has no place for; the points are in EPSG:4326\n"
    merged = pd.read_csv(tmp_path / "merged.csv")
    assert_own_geometry(xy, merged["detection"], shapely.from_wkt(merged["geom"].to_numpy()))
    with_degrees = merge_points(tmp_path / "points.gpkg")
    assert sorted(merged["detection"]) == sorted(with_degrees["detection"])


def test_a_point_geometry_read_straight_from_wkb_is_what_shapely_reads():
    rng = np.random.default_rng(3)
    points = shapely.points(rng.normal(0, 1e6, 50), rng.normal(0, 1e6, 50))
    from crop_row_merge._geometry import wkb_coordinates, wkb_points

    for order in ("little", "big"):
        column = pa.chunked_array([pa.array(shapely.to_wkb(points, byte_order=int(order == "little")))])
        x, y = wkb_coordinates(column, "test")
        assert np.array_equal(np.column_stack([x, y]), shapely.get_coordinates(points))
    made = wkb_points(*shapely.get_coordinates(points).T)
    assert shapely.equals(shapely.from_wkb(made.to_numpy(zero_copy_only=False)), points).all()
