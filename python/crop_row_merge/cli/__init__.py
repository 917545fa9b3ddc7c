"""The crop-row-merge command: `merge` one field into one file, `batch` many fields on Dask,
`connect` a points table into a field, report a field's `junctions`, or `plot` a field before and
after its merge. Each command is a module of its own here, parsing its arguments and calling the
package's functions.

Exit codes: 0 when everything merged (or was skipped), 1 when a merge failed, 2 when the input
or the arguments cannot be used, 130 after Ctrl-C.
"""

from __future__ import annotations

import argparse
import sys

from . import batch, connect, junctions, merge, plot
from .arguments import INTERRUPTED, PROGRAM

COMMANDS = {"merge": merge, "batch": batch, "connect": connect, "junctions": junctions, "plot": plot}


def main(argv: list[str] | None = None) -> int:
    parser = argument_parser()
    args = parser.parse_args(argv)
    try:
        return int(COMMANDS[args.command].run(args))
    except KeyboardInterrupt:
        print(f"{PROGRAM}: interrupted", file=sys.stderr)
        return INTERRUPTED


def argument_parser() -> argparse.ArgumentParser:
    from .. import __version__

    parser = argparse.ArgumentParser(
        prog=PROGRAM, description="Merge crop-row points, removing the overlap of neighbouring rows."
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", required=True)
    for command in COMMANDS.values():
        command.add_parser(commands)
    return parser
