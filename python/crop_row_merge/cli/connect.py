"""`crop-row-merge connect POINTS -o FIELD`: a field built from a points table."""

from __future__ import annotations

import argparse
from typing import Any

import numpy as np

from .._checks import caught_field_warnings
from .._errors import printable
from .._extras import require
from .._field import Field
from .._keys import OWN_KEYS, slots_used
from ..io.fields import field_files, field_outputs, refuse_replacing_inputs, write_field
from ..io.outputs import TABLE_FORMATS
from ..io.storage import Location, location
from ..tools.build import connect_points, row_names
from .arguments import TOLD, add_columns, add_crs, add_neighbour_limits, neighbour_limits, report_warnings, told


def add_parser(commands: Any) -> None:
    parser = commands.add_parser("connect", help="build a field's neighbours and row information from its points")
    parser.add_argument("points", metavar="POINTS",
                        help="a points table (.parquet, .csv, .gpkg, .shp, .fgb or .geojson), or a field (.npz or a "
                        "folder of tables); a path, or a URL such as s3://bucket/points.parquet")
    parser.add_argument("-o", "--output", required=True, metavar="FIELD",
                        help="the field: an .npz file, or a folder of tables in --format; a path or a URL")
    parser.add_argument("--format", choices=TABLE_FORMATS, default="parquet",
                        help="of the tables in a folder (default parquet)")
    add_neighbour_limits(parser)
    add_columns(parser, "points'")
    add_crs(parser)


def run(args: argparse.Namespace) -> int:
    try:
        points, output = location(args.points), location(args.output)
        format = "npz" if output.suffix == ".npz" else args.format
        refuse_replacing_inputs(field_outputs(output, format)[2], field_files(points))
        if format != "npz":
            require("pyarrow", "io", f"writing {args.format} tables")
        with caught_field_warnings() as caught:
            field = connect_points(points, dict(args.column), neighbour_limits(args).checked(), args.crs)
        report_warnings(caught)
        write_field(output, field, format=format)
    except TOLD as error:
        return told(error)
    for line in [*connect_summary(points, field), f"wrote {output}"]:
        print(printable(line))
    return 0


def connect_summary(source: Location, field: Field) -> list[str]:
    connected = field.connected_crop_rows
    used = slots_used(connected)
    alone = np.flatnonzero(used == 0)
    return [
        f"{source}: {len(field.points_in_rows):,} points in {len(connected):,} crop rows",
        f"neighbour pairs: {int(used.sum()) // 2:,}",
        f"crop rows without a neighbour: {alone.size:,}"
        + (f": {row_names(connected[:, OWN_KEYS], alone, field.key_text)}" if alone.size else ""),
    ]
