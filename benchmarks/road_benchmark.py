# Times a team's points table through the commands, from points to a field to merged points and a
# picture, against one call of the module, and the peak memory of connect and merge.
"""Benchmark of the whole road from a team's points table to merged points.

For fields of 1,000,000 and 10,000,000 points (north-south lines 0.75 apart in UTM coordinates,
crop rows of 20 with 100 points each, as plot_benchmark.py makes them), written as one Parquet
points table with the team's own column names (bed, plant_line, easting, northing, score,
plant_id), it times in interleaved rounds, each command in a fresh process as a user runs it:

- `crop-row-merge connect POINTS -o FIELD`, its columns named with --column;
- `crop-row-merge merge FIELD -o merged.parquet`, of the field connect wrote;
- `crop-row-merge merge POINTS -o merged.parquet`, the field built on the fly;
- `crop-row-merge plot FIELD -o field.png`;

and, in this process, one call of the module on the field's arrays. It prints the medians and
each command's ratio to `merge FIELD`. Then, in fresh processes with the libraries loaded first,
the peak memory of connect and of merge FIELD at the largest size, against the points table's
size in Arrow, the merged points' and the module's working memory (its peak beyond its result, in
a call of its own). The module's progress bar is off (NO_COLOR).
"""

from __future__ import annotations

import argparse
import os
import pathlib
import shutil
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "examples"))
sys.path.insert(0, str(HERE))

import numpy as np  # noqa: E402
import pyarrow as pa  # noqa: E402
import pyarrow.parquet  # noqa: E402

import crop_row_merge  # noqa: E402
from crop_row_merge._call import call_merge  # noqa: E402
from file_benchmark import measured_peak, processor  # noqa: E402
from plot_benchmark import command, medians, north_south_field  # noqa: E402

OWN_NAMES = {"row_key_1": "bed", "row_key_2": "plant_line", "x": "easting", "y": "northing"}
EXTRA_NAMES = ("score", "plant_id")
SIZES = (1_000_000, 10_000_000)
COLUMNS = [option for documented, own in OWN_NAMES.items() for option in ("--column", f"{documented}={own}")]


def team_points(points: int, path: pathlib.Path) -> pathlib.Path:
    """A field's points alone, as a team's detector hands them over: one Parquet table, its
    columns under the team's own names."""
    table = north_south_field(points)["points_in_rows"]
    names = [*OWN_NAMES.values(), *EXTRA_NAMES]
    pyarrow.parquet.write_table(pa.table({name: table[:, i] for i, name in enumerate(names)}), path)
    return path


def size_part(points: int, work: pathlib.Path, rounds: int) -> str:
    source = team_points(points, work / f"points{points}.parquet")
    field = work / f"field{points}"
    connect = command("connect", source, "-o", field, *COLUMNS)
    connect()  # the field that the merges and the picture read
    times = medians(
        {
            "connect": connect,
            "merge field": command("merge", field, "-o", work / "merged-field.parquet"),
            "merge points": command("merge", source, "-o", work / "merged-points.parquet", *COLUMNS),
            "plot": command("plot", field, "-o", work / "field.png"),
        },
        rounds,
    )
    if not pyarrow.parquet.read_table(work / "merged-field.parquet").equals(
        pyarrow.parquet.read_table(work / "merged-points.parquet")
    ):
        raise SystemExit("merge POINTS wrote other points than merge FIELD")
    arrays = crop_row_merge.read_field(field)
    connected, point_rows, information = (arrays[table] for table in crop_row_merge.TABLES)
    module = medians({"module": lambda: call_merge(connected, point_rows, information, 0.1, 0, bar=False)}, rounds)
    merge = times["merge field"]
    return (
        f"{points:>11,} {len(connected):>9,} {times['connect']:>8.2f} {merge:>8.2f} {times['merge points']:>8.2f} "
        f"{times['plot']:>8.2f} {module['module']:>8.3f} {times['connect'] / merge:>9.2f} "
        f"{times['merge points'] / merge:>9.2f} {times['plot'] / merge:>9.2f} {module['module'] / merge:>9.3f}"
    )


def memory_part(points: int, work: pathlib.Path) -> None:
    """The peaks of connect and merge against what they cannot do without."""
    source = work / f"points{points}.parquet"
    if not source.exists():
        team_points(points, source)
    field = work / f"memory-field{points}"
    connect = measured_peak("--command", "connect", str(source), "-o", str(field), *COLUMNS)
    merge = measured_peak("--command", "merge", str(field), "-o", str(work / "memory-merged.parquet"))
    arrays = work / f"memory-arrays{points}"
    arrays.mkdir()
    read = crop_row_merge.read_field(field)
    for table in crop_row_merge.TABLES:
        np.save(arrays / f"{table}.npy", np.asarray(read[table], dtype=np.float64))
    module = measured_peak(str(arrays), "0.1", "0")
    table = pyarrow.parquet.read_table(source).nbytes
    merged = pyarrow.parquet.read_table(work / "memory-merged.parquet").nbytes
    working = module["call_peak_bytes"] - module["result_bytes"]
    bound = table + merged + working
    print(f"\nPeak memory above the loaded libraries, {points:,} points, MB")
    print(f"  points table in Arrow {table / 1e6:.1f}, merged points {merged / 1e6:.1f}, the module's working memory "
          f"{working / 1e6:.1f}; together {bound / 1e6:.1f}")
    for name, measured in (("connect", connect), ("merge FIELD", merge)):
        peak = measured["merge_peak_bytes"]
        print(f"  {name:<12} {peak / 1e6:>8.1f}   {peak / table:.2f} of the points table, {peak / bound:.2f} of the three")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5, help="timed rounds per contender (default 5)")
    parser.add_argument("--quick", action="store_true", help="100,000 points only, and 2 rounds")
    args = parser.parse_args()
    os.environ["NO_COLOR"] = "1"  # no progress bar in the timings
    rounds = 2 if args.quick else args.rounds
    sizes = (100_000,) if args.quick else SIZES
    print(f"{processor()}; NumPy {np.__version__}, pyarrow {pa.__version__}")
    print(f"the commands, seconds (medians of {rounds} interleaved rounds), and their ratios to merge FIELD")
    print(f"{'points':>11} {'records':>9} {'connect':>8} {'merge F':>8} {'merge P':>8} {'plot':>8} {'module':>8} "
          f"{'conn/mF':>9} {'mP/mF':>9} {'plot/mF':>9} {'mod/mF':>9}", flush=True)
    work = pathlib.Path(tempfile.mkdtemp(prefix="road-benchmark-"))
    try:
        for points in sizes:
            print(size_part(points, work, rounds), flush=True)
        memory_part(sizes[-1], work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
