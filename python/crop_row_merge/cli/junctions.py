"""`crop-row-merge junctions FIELD -o junctions.csv`: the report of every junction of a field."""

from __future__ import annotations

import argparse
from typing import Any

from .._checks import caught_field_warnings
from .._errors import FieldError, printable
from .._extras import require
from .._junctions import largest
from ..io.fields import field_for_outputs
from ..io.outputs import write_table
from ..io.storage import location
from .arguments import TOLD, add_merge_options, check_output_folder, junction_words, report_warnings, told
from .merge import end_module_bar_line

REPORT_SUFFIXES = (".csv", ".parquet")


def add_parser(commands: Any) -> None:
    parser = commands.add_parser(
        "junctions", help="report what a field's merge kept and dropped at each junction, one row per junction"
    )
    parser.add_argument("field", metavar="FIELD", help="an .npz file or a folder of tables; a path or a URL")
    parser.add_argument("-o", "--output", required=True, metavar="REPORT",
                        help="the report, a path or a URL; the suffix picks the format: .csv or .parquet")
    add_merge_options(parser)


def run(args: argparse.Namespace) -> int:
    with caught_field_warnings() as caught:
        try:
            source, output = location(args.field), location(args.output)
            if output.suffix not in REPORT_SUFFIXES:
                raise FieldError(f"{output}: the report's name must end in .csv or .parquet")
            check_output_folder(output)
            require("pandas", "io", "junctions")
            pa = require("pyarrow", "io", f"writing {output.name}")
            from ..tools.junctions import junction_report

            field = field_for_outputs(source, [output], dict(args.column), crs=args.crs)
            report = junction_report(field, tolerance=args.tolerance, num_threads=args.threads,
                                     max_lost=args.max_lost)
            write_table(output, pa.Table.from_pandas(report, preserve_index=False))
        except TOLD as error:
            report_warnings(caught)
            return told(error)
    end_module_bar_line()
    report_warnings(caught)
    lengths = junction_words(*(largest(report[column].to_numpy()) for column in ("both_kept_m", "lost_m")))
    print(printable(f"{source}: {len(report):,} junctions{', ' if lengths else ''}{lengths}; wrote {output}"))
    return 0
