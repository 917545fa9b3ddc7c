"""`crop-row-merge plot FIELD -o PICTURE.png`: the picture of a field before and after its merge."""

from __future__ import annotations

import argparse
from typing import Any

from .._checks import caught_field_warnings
from .._errors import FieldError, printable
from .._extras import require
from ..io.storage import location
from .arguments import TOLD, add_merge_options, check_output_folder, report_warnings, told
from .merge import end_module_bar_line


def add_parser(commands: Any) -> None:
    parser = commands.add_parser("plot", help="draw a field before and after its merge")
    parser.add_argument("field", metavar="FIELD", help="an .npz file or a folder of tables; a path or a URL")
    parser.add_argument("-o", "--output", required=True, metavar="PICTURE.png", help="a path or a URL")
    add_merge_options(parser)


def run(args: argparse.Namespace) -> int:
    with caught_field_warnings() as caught:
        try:
            source, output = location(args.field), location(args.output)
            if output.suffix != ".png":
                raise FieldError(f"{output}: the picture's name must end in .png")
            check_output_folder(output)
            require("matplotlib", "plot", "plot")
            from ..tools.plot import plot_merge

            scene = plot_merge(source, output, tolerance=args.tolerance, num_threads=args.threads,
                               columns=dict(args.column), max_lost=args.max_lost, crs=args.crs)
        except TOLD as error:
            report_warnings(caught)
            return told(error)
    end_module_bar_line()
    report_warnings(caught)
    print(printable(f"{source}: {len(scene.xy):,} points in, {scene.kept:,} kept; drew {output}"))
    return 0
