"""`crop-row-merge merge FIELD -o OUT`: one field merged into one file."""

from __future__ import annotations

import argparse
import pathlib
import sys
from typing import Any

from .._checks import caught_field_warnings
from .._errors import printable
from .._merge import left_out_of_npz, plan_merge
from .arguments import TOLD, add_merge_options, check_output_folder, complain, junction_words, report_warnings, told
from .bar import stderr_draws


def add_parser(commands: Any) -> None:
    parser = commands.add_parser("merge", help="merge one field into one file")
    parser.add_argument("field", type=pathlib.Path, metavar="FIELD", help="an .npz file or a folder of tables")
    parser.add_argument(
        "-o", "--output", type=pathlib.Path, required=True, metavar="OUT",
        help="the merged points; the suffix picks the format: .npz, .parquet or .csv",
    )
    add_merge_options(parser)


def run(args: argparse.Namespace) -> int:
    output: pathlib.Path = args.output
    with caught_field_warnings() as caught:
        try:
            check_output_folder(output)
            merge = plan_merge(args.field, output, tolerance=args.tolerance, num_threads=args.threads,
                               columns=dict(args.column), max_lost=args.max_lost)
            merged = merge.run()
        except TOLD as error:
            report_warnings(caught)
            return told(error)
    end_module_bar_line()
    report_warnings(caught)
    left_out = left_out_of_npz(merge.field) if output.suffix == ".npz" else []
    if left_out:
        complain(f"{output} holds the points' numeric columns only; left out: {', '.join(left_out)}")
    points_in, kept = merge.field.point_rows(), len(merged.kept.source_row)
    lengths = junction_words(*merged.kept.junctions.worst())
    at_junctions = f"junctions: {lengths}; " if lengths else ""
    print(printable(f"{args.field}: {points_in:,} points in, {kept:,} kept; {at_junctions}wrote {output}"))
    return 0


def end_module_bar_line() -> None:
    """The module leaves its bar's last line without a newline; the line that follows a merge gets
    a line of its own."""
    if stderr_draws():
        sys.stderr.write("\n")
        sys.stderr.flush()
