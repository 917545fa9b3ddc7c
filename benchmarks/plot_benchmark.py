# Times the picture of a field against the merge of the same field, and what measuring the
# junctions adds to every merge.
"""Benchmark of `crop-row-merge plot` and of the junction lengths every merge measures.

For fields of 1,000,000 and 10,000,000 points (north-south lines 0.75 apart in UTM coordinates,
crop rows of 20 with 100 points each overlapping by 0.6, the field about twice as tall as wide),
written as folders of Parquet tables, it times in interleaved rounds, each command in a fresh
process as a user runs it:

- `crop-row-merge merge FIELD -o merged.parquet` and `crop-row-merge plot FIELD -o field.png`,
  and the ratio of their medians;
- in this process, one call of the module on the field's arrays and the measuring of its junctions
  from that call's survivors (their records told by their crop rows, then the lengths), each
  alone, and `merge_field` from the folder to an `.npz` file (one call of the module, with no row
  numbers) and to a Parquet file (by row).

`--pictures DIR` keeps the picture of the largest field as DIR/north-south-field.png and draws a
field whose third points are placeholders as DIR/broken-field.png. The module's progress bar is
off (NO_COLOR).
"""

from __future__ import annotations

import argparse
import math
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "examples"))
sys.path.insert(0, str(HERE))

import numpy as np  # noqa: E402

import crop_row_merge  # noqa: E402
from crop_row_merge._call import call_merge  # noqa: E402
from crop_row_merge._junctions import PointSet, measure_junctions  # noqa: E402
from crop_row_merge._keys import point_records, result_records  # noqa: E402
from file_benchmark import UTM, processor  # noqa: E402
from sample_points import UTM as UTM_SAMPLE  # noqa: E402
from sample_points import UTM_ORIGIN  # noqa: E402
from synthetic_field import make_field  # noqa: E402

POINTS_PER_ROW = 100
ROW = {"row_length": 20.0, "overlap": 0.6, "line_spacing": 0.75, "noise": 0.03, "direction": (0.0, 1.0)}
SIZES = (1_000_000, 10_000_000)


def north_south_field(points: int) -> dict[str, np.ndarray]:
    """About `points` points in lines running north, the field about twice as tall as wide."""
    rows = points // POINTS_PER_ROW
    step = ROW["row_length"] - ROW["overlap"]
    rows_per_line = max(1, round(math.sqrt(rows * 2 * ROW["line_spacing"] / step)))
    field = make_field(max(1, rows // rows_per_line), rows_per_line, POINTS_PER_ROW, **ROW)  # type: ignore[arg-type]
    field["points_in_rows"][:, 2:4] += UTM
    field["row_information"][:, 5:11] += np.tile(UTM, 3)
    return field


def broken_field() -> dict[str, np.ndarray]:
    """The UTM sample field, its third points placeholders at (0, 0)."""
    field = make_field(**UTM_SAMPLE)
    field["points_in_rows"][:, 2:4] += UTM_ORIGIN
    field["row_information"][:, 5:9] += np.tile(UTM_ORIGIN, 2)
    field["row_information"][:, 9:11] = 0.0
    return field


def command(*arguments: object) -> Callable[[], object]:
    environment = dict(os.environ, NO_COLOR="1")

    def run() -> object:
        done = subprocess.run([sys.executable, "-m", "crop_row_merge", *map(str, arguments)], env=environment,
                              capture_output=True, text=True)
        if done.returncode:
            raise SystemExit(f"crop-row-merge {arguments[0]} failed: {done.stderr}")
        return done

    return run


def medians(contenders: dict[str, Callable[[], object]], rounds: int) -> dict[str, float]:
    """Each contender once per round, in turn, so that the machine's drift spreads over all."""
    times: dict[str, list[float]] = {name: [] for name in contenders}
    for _ in range(rounds):
        for name, call in contenders.items():
            start = time.perf_counter()
            call()
            times[name].append(time.perf_counter() - start)
    return {name: statistics.median(values) for name, values in times.items()}


def size_part(points: int, work: pathlib.Path, rounds: int, pictures: pathlib.Path | None) -> str:
    arrays = north_south_field(points)
    folder = crop_row_merge.write_field(work / f"field{points}", arrays, format="parquet")
    picture = work / "field.png"
    commands = medians(
        {"merge": command("merge", folder, "-o", work / "merged.parquet"), "plot": command("plot", folder, "-o", picture)},
        rounds,
    )
    if pictures is not None:
        shutil.copyfile(picture, pictures / "north-south-field.png")

    field = crop_row_merge.read_field(folder)
    connected, point_rows, information = (field[table] for table in crop_row_merge.TABLES)
    everything = PointSet.of(point_rows, point_records(connected, point_rows))  # the warnings' look-up, kept
    merged = call_merge(connected, point_rows, information, 0.1, 0, bar=False)

    def lengths() -> object:
        survivors = PointSet.of(merged, result_records(connected, merged))
        return measure_junctions(connected, information, everything, survivors)

    parts = medians(
        {
            "module": lambda: call_merge(connected, point_rows, information, 0.1, 0, bar=False),
            "lengths": lengths,
            "to npz": lambda: crop_row_merge.merge_field(folder, work / "merged.npz"),
            "to parquet": lambda: crop_row_merge.merge_field(folder, work / "merged.parquet"),
        },
        rounds,
    )
    return (
        f"{points:>11,} {len(connected):>9,} {commands['merge']:>8.2f} {commands['plot']:>8.2f} "
        f"{commands['plot'] / commands['merge']:>10.2f} {parts['module'] * 1e3:>9.1f} {parts['lengths'] * 1e3:>9.1f} "
        f"{parts['lengths'] / parts['module']:>11.2f} {parts['to npz'] * 1e3:>9.1f} "
        f"{parts['lengths'] / parts['to npz']:>8.3f} {parts['to parquet'] * 1e3:>11.1f} "
        f"{parts['lengths'] / parts['to parquet']:>8.3f}"
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5, help="timed rounds per contender (default 5)")
    parser.add_argument("--quick", action="store_true", help="100,000 points only")
    parser.add_argument("--pictures", type=pathlib.Path, metavar="DIR",
                        help="keep the largest field's picture and draw a broken field's there")
    args = parser.parse_args()
    os.environ["NO_COLOR"] = "1"  # no progress bar in the timings
    print(f"{processor()}; NumPy {np.__version__}")
    print("merge and plot: the commands, seconds; module, lengths and merge_field to .npz and to Parquet: in this "
          "process, ms")
    print(f"{'points':>11} {'records':>9} {'merge':>8} {'plot':>8} {'plot/merge':>10} {'module':>9} {'lengths':>9} "
          f"{'len/module':>11} {'to npz':>9} {'len/npz':>8} {'to parquet':>11} {'len/pq':>8}", flush=True)
    work = pathlib.Path(tempfile.mkdtemp(prefix="plot-benchmark-"))
    try:
        for points in (100_000,) if args.quick else SIZES:
            print(size_part(points, work, args.rounds, args.pictures), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if args.pictures is not None:
        with tempfile.TemporaryDirectory() as folder:
            broken = crop_row_merge.write_field(pathlib.Path(folder) / "broken.npz", broken_field())
            command("plot", broken, "-o", args.pictures / "broken-field.png")()


if __name__ == "__main__":
    main()
