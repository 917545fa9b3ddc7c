"""Times the GIS road against the plain one on the same field of a million points in UTM metres:
connect and merge (merge_field from points alone, each written in its own format) from GeoPackage
and GeoParquet against plain Parquet; the package's GeoParquet write of merged points against its
plain Parquet write of the same table; and the projection of x and y into the field's UTM zone,
which decides the merge of points in degrees, against a copy of x and y. Rounds are interleaved,
and each figure is the median.

    .venv/bin/python benchmarks/gis_benchmark.py [--rounds N] [--quick]
"""

from __future__ import annotations

import argparse
import pathlib
import platform
import statistics
import subprocess
import sys
import tempfile
import time

import geopandas as gpd
import pyarrow as pa
import pyarrow.parquet
import pyogrio
import pyproj

sys.path.insert(0, str(pathlib.Path(__file__).parents[1] / "examples"))

from synthetic_field import make_field  # noqa: E402

import crop_row_merge as crm  # noqa: E402
from crop_row_merge._crs import metric_frame  # noqa: E402
from crop_row_merge.io.geo import GeoOutput, with_geometry  # noqa: E402
from crop_row_merge.io.outputs import write_taken  # noqa: E402

CORNER = (500_012.3, 5_040_047.6)
COLUMNS = ["row_key_1", "row_key_2", "x", "y", "confidence", "point_id"]


def processor() -> str:
    try:
        for line in subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines():
            if line.startswith("Model name:"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def timed(function) -> float:
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="100,000 points and 2 rounds")
    args = parser.parse_args()
    lines, rounds = (10, 2) if args.quick else (40, args.rounds)
    points = make_field(lines, 25, 1000, overlap=1.0)["points_in_rows"]
    points[:, 2:4] += CORNER
    plain = pa.table({name: points[:, i] for i, name in enumerate(COLUMNS)})
    frame = gpd.GeoDataFrame(plain.drop(["x", "y"]).to_pandas(),
                             geometry=gpd.points_from_xy(points[:, 2], points[:, 3]), crs="EPSG:32632")

    print(f"{processor()}, {len(points):,} points; GDAL {pyogrio.__gdal_version_string__}, pyproj {pyproj.__version__}, "
          f"pyarrow {pa.__version__}; medians of {rounds} interleaved rounds, seconds")
    with tempfile.TemporaryDirectory() as folder:
        work = pathlib.Path(folder)
        pyarrow.parquet.write_table(plain, work / "plain.parquet")
        frame.to_parquet(work / "geo.parquet")
        frame.to_file(work / "points.gpkg")
        runs: dict[str, list[float]] = {}
        sources = {"plain Parquet": ("plain.parquet", "out-plain.parquet"),
                   "GeoParquet": ("geo.parquet", "out-geo.parquet"),
                   "GeoPackage": ("points.gpkg", "out.gpkg")}
        merged = crm.merge_points(work / "geo.parquet")
        rows = merged["source_row"].to_numpy()
        field = crm.build_field(pyarrow.parquet.read_table(work / "geo.parquet"))  # WKB, as read from a file
        table = field.points.arrow
        geo = GeoOutput("geometry", False, field.crs, field.points.geometry.x, field.points.geometry.y)
        made = crm.build_field(plain, crs="EPSG:32632")
        made_geo = GeoOutput("geometry", True, made.crs, points[:, 2], points[:, 3])
        writes = {
            "merged points with geometry, plain Parquet": lambda: write_taken(work / "w1.parquet", table, rows),
            "merged points with geometry, GeoParquet": lambda: write_taken(
                work / "w2.parquet", with_geometry(table, geo, ".parquet", rows), rows),
            "merged points of x and y, plain Parquet": lambda: write_taken(work / "w3.parquet", made.points.arrow, rows),
            "merged points of x and y, GeoParquet (WKB made)": lambda: write_taken(
                work / "w4.parquet", with_geometry(made.points.arrow, made_geo, ".parquet", rows), rows),
        }
        degrees = gpd.GeoSeries(gpd.points_from_xy(points[:, 2], points[:, 3]), crs=32632).to_crs(4326)
        lon, lat = degrees.x.to_numpy(), degrees.y.to_numpy()
        decision = metric_frame(pyproj.CRS("EPSG:4326"), lon, lat)

        def project() -> None:
            x, y = lon.copy(), lat.copy()
            decision.to_metres(x, y)

        steps = {
            **{f"connect and merge from {name}": (lambda s=source, o=output: crm.merge_field(work / s, work / o))
               for name, (source, output) in sources.items()},
            **writes,
            "x and y copied": lambda: (lon.copy(), lat.copy()),
            "x and y projected to UTM for the decision": project,
        }
        for _ in range(rounds):
            for name, step in steps.items():
                runs.setdefault(name, []).append(timed(step))
    median = {name: statistics.median(times) for name, times in runs.items()}
    base = median["connect and merge from plain Parquet"]
    for name, seconds in median.items():
        ratio = ""
        if name.startswith("connect"):
            ratio = f"{seconds / base:6.2f} x plain Parquet"
        elif "GeoParquet" in name:
            plain_name = name.replace("GeoParquet (WKB made)", "plain Parquet").replace("GeoParquet", "plain Parquet")
            ratio = f"{seconds / median[plain_name]:6.2f} x its plain Parquet write"
        elif "projected" in name:
            ratio = f"{seconds / median['x and y copied']:6.2f} x the copy"
        print(f"  {name:52s} {seconds:8.3f}  {ratio}")


if __name__ == "__main__":
    main()
