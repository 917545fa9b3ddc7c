"""The crop-row-merge command: `merge` one field into one file, `batch` many fields on Dask,
`connect` a points table into a field, report a field's `junctions`, or `plot` a field before and
after its merge. Each command is a module of its own here, parsing its arguments and calling the
package's functions.

Exit codes: 0 when everything merged (or was skipped), 1 when a merge failed, 2 when the input
or the arguments cannot be used, 130 after Ctrl-C.
"""

from __future__ import annotations

import importlib
import sys

TYPE_CHECKING = False  # as typing's, which takes a moment to import
if TYPE_CHECKING:
    import argparse
    from types import ModuleType

PROGRAM = "crop-row-merge"
# Exit codes: a merge failed; the input or the arguments cannot be used; Ctrl-C.
MERGE_FAILED = 1
UNUSABLE = 2
INTERRUPTED = 130
COMMANDS = ("merge", "batch", "connect", "junctions", "plot")


def main(argv: list[str] | None = None) -> int:
    try:
        args = argument_parser().parse_args(argv)
        return int(command(args.command).run(args))
    except KeyboardInterrupt:
        print(f"{PROGRAM}: interrupted", file=sys.stderr)
        return INTERRUPTED


def command(name: str) -> ModuleType:
    """A command's module. The first one imported loads NumPy, the module and more, which takes a
    moment: here, where a Ctrl-C meanwhile ends in one line as it does later."""
    return importlib.import_module(f".{name}", __name__)


def argument_parser() -> argparse.ArgumentParser:
    from .. import __version__
    from .arguments import ArgumentParser

    parser = ArgumentParser(
        prog=PROGRAM, description="Merge crop-row points, removing the overlap of neighbouring rows."
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", required=True)
    for name in COMMANDS:
        command(name).add_parser(commands)
    return parser
