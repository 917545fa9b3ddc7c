"""`crop-row-merge merge FIELD -o OUT`: one field merged into one file."""

from __future__ import annotations

import argparse
import sys
from typing import Any

from .._checks import caught_field_warnings, field_warning_messages
from .._crs import crs_name
from .._errors import printable
from .._merge import KEY_LOOKUPS, left_out_of_npz, plan_merge
from ..io.fields import points_alone
from ..io.storage import location
from .arguments import (
    MERGE_FAILED,
    TOLD,
    add_merge_options,
    add_neighbour_limits,
    add_strict,
    check_output_folder,
    complain,
    junction_words,
    neighbour_limits,
    report_warnings,
    told,
)
from .bar import stderr_draws
from .connect import connect_summary


def add_parser(commands: Any) -> None:
    parser = commands.add_parser("merge", help="merge one field into one file")
    parser.add_argument("field", metavar="FIELD",
                        help="an .npz file or a folder of tables; or points alone, whose field is built as "
                        "connect builds it: a points table (.parquet, .csv, .gpkg, .shp, .fgb, .geojson), or a "
                        "folder or .npz file without connected_crop_rows; a path, or a URL such as s3://bucket/field")
    parser.add_argument(
        "-o", "--output", required=True, metavar="OUT",
        help="the merged points, a path or a URL; the suffix picks the format: .npz, .parquet, .csv or .gpkg",
    )
    add_merge_options(parser)
    add_neighbour_limits(parser, for_points_alone=True)
    add_strict(parser)


def run(args: argparse.Namespace) -> int:
    with caught_field_warnings() as caught:
        try:
            source, output = location(args.field), location(args.output)
            check_output_folder(output)
            merge = plan_merge(source, output, tolerance=args.tolerance, num_threads=args.threads,
                               columns=dict(args.column), limits=neighbour_limits(args), max_lost=args.max_lost,
                               crs=args.crs)
            kept = merge.merged()
            refused = args.strict and bool(field_warning_messages(caught))
            if not refused:
                merge.write(kept)
        except TOLD as error:
            report_warnings(caught)
            return told(error)
    end_module_bar_line()
    report_warnings(caught)
    if refused:
        complain(f"{source} warned, and --strict makes that a failure; {output} was not written")
        return MERGE_FAILED
    left_out = left_out_of_npz(merge.field) if output.suffix == ".npz" else []
    if left_out:
        complain(f"{output} holds the points' numeric columns only; left out: {', '.join(left_out)}")
    if output.suffix == ".csv" and merge.field.crs is not None:
        complain(f"{output} holds no CRS, which CSV has no place for; the points are in {crs_name(merge.field.crs)}")
    if output.suffix == ".npz" and merge.field.key_codes is not None:
        complain(f"{output} holds the crop rows' keys as codes, numbered in the order of the keys; its arrays "
                 f"{' and '.join(KEY_LOOKUPS)} hold the key of each code")
    if points_alone(source):
        found = "; ".join(connect_summary(source, merge.field)[1:])
        print(printable(f"{source}: built from its points: {found}"))
    points_in, kept_rows = merge.field.point_rows(), len(kept)
    lengths = junction_words(*kept.junctions.worst())
    at_junctions = f"junctions: {lengths}; " if lengths else ""
    print(printable(f"{source}: {points_in:,} points in, {kept_rows:,} kept; {at_junctions}wrote {output}"))
    return 0


def end_module_bar_line() -> None:
    """The module leaves its bar's last line without a newline; the line that follows a merge gets
    a line of its own."""
    if stderr_draws():
        sys.stderr.write("\n")
        sys.stderr.flush()
