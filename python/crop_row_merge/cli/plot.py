"""`crop-row-merge plot FIELD -o PICTURE.png`: the picture of a field before and after its merge."""

from __future__ import annotations

import argparse
from typing import Any

import numpy as np

from .._errors import FieldError, printable
from .._extras import require
from ..io.storage import location
from .arguments import TOLD, add_tolerance, check_output_folder, told


def add_parser(commands: Any) -> None:
    parser = commands.add_parser("plot", help="draw a field before and after its merge")
    parser.add_argument("field", metavar="FIELD", help="an .npz file or a folder of tables; a path or a URL")
    parser.add_argument("-o", "--output", required=True, metavar="PICTURE.png", help="a path or a URL")
    add_tolerance(parser)


def run(args: argparse.Namespace) -> int:
    try:
        source, output = location(args.field), location(args.output)
        if output.suffix != ".png":
            raise FieldError(f"{output}: the picture's name must end in .png")
        check_output_folder(output)
        require("matplotlib", "plot", "plot")
        from ..tools.plot import plot_field

        drops = plot_field(source, output, tolerance=args.tolerance)
    except TOLD as error:
        return told(error)
    kept = int(np.count_nonzero(drops.kept))
    print(printable(f"{source}: {len(drops.kept):,} points in, {kept:,} kept; drew {output}"))
    return 0
