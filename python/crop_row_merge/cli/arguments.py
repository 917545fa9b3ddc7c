"""What the commands share: how option values are read and refused, the options that mean the same
in every command, and the one way a mistake, a warning or a failed merge is told on standard error
and becomes an exit code."""

from __future__ import annotations

import argparse
import sys
import warnings
from typing import NoReturn, cast

from .._call import DEFAULT_TOLERANCE, checked_num_threads, checked_tolerance, failure_lines
from .._checks import checked_max_lost
from .._errors import FieldError, MergeError, MissingExtraError, printable
from .._junctions import LOST_SPACINGS
from ..io.storage import Location, StoredPath, check_bucket
from ..tools.build import DEFAULT_LIMITS, NeighbourLimits
from . import MERGE_FAILED, PROGRAM, UNUSABLE

# What a command tells of in one line and an exit code, instead of a traceback.
TOLD = (FieldError, MissingExtraError, MergeError, MemoryError, OSError, ValueError)


class ArgumentParser(argparse.ArgumentParser):
    """argparse's parser, whose errors quote what was typed (an argument it does not know, say)
    escaped as every message of the command is."""

    def error(self, message: str) -> NoReturn:
        super().error(printable(message))


def tolerance_value(text: str) -> float:
    try:
        return checked_tolerance(float(text))
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def thread_count(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative, not {value}")
    try:
        return checked_num_threads(value)
    except OverflowError as error:
        raise argparse.ArgumentTypeError(f"{error}: at most {2**64 - 1}") from None


def length_limit(text: str) -> float:
    try:
        return cast(float, checked_max_lost(float(text)))
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error).replace("max_lost", "the limit")) from None


def column_mapping(text: str) -> tuple[str, str]:
    name, equals, theirs = text.partition("=")
    if not equals or not name or not theirs:
        raise argparse.ArgumentTypeError(f"expected NAME=THEIRS, such as x=easting, not {text!r}")
    return name, theirs


def add_tolerance(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--tolerance", type=tolerance_value, default=DEFAULT_TOLERANCE, metavar="T",
                        help=f"margin of the overlap test (default {DEFAULT_TOLERANCE})")


def add_threads(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--threads", type=thread_count, default=0, metavar="N",
                        help="num_threads of each merge; 0 (the default) picks the count "
                        "(in a batch, each worker's share of its machine's cores)")


def add_columns(parser: argparse.ArgumentParser, tables: str = "tables'") -> None:
    parser.add_argument("--column", type=column_mapping, action="append", default=[], metavar="NAME=THEIRS",
                        help=f"read the documented column NAME (row_key_1, x, ...) from the {tables} "
                        "column THEIRS; repeatable")


def add_crs(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--crs", metavar="CRS",
                        help="the points' coordinate reference system, such as EPSG:32632, where their files give "
                        "none (a GIS file's own may not be contradicted); with one, --tolerance, --max-gap and "
                        "--max-offset are metres")


def add_neighbour_limits(parser: argparse.ArgumentParser, for_points_alone: bool = False) -> None:
    """connect's limits, which build the field of points; in a command that takes fields too, the
    help says they are for points alone."""
    built = "for points alone: " if for_points_alone else ""
    parser.add_argument("--max-gap", type=float, default=DEFAULT_LIMITS.max_gap, metavar="G",
                        help=f"{built}the widest gap between the facing ends of two neighbours; rows that overlap "
                        f"are neighbours whatever the overlap (default {DEFAULT_LIMITS.max_gap:g})")
    parser.add_argument("--max-angle", type=float, default=DEFAULT_LIMITS.max_angle, metavar="A",
                        help=f"{built}the most two neighbours' lines may differ in direction, in degrees "
                        f"(default {DEFAULT_LIMITS.max_angle:g})")
    parser.add_argument("--max-offset", type=float, default=DEFAULT_LIMITS.max_offset, metavar="D",
                        help=f"{built}the farthest the facing ends of two neighbours may lie from the other row's "
                        f"line (default {DEFAULT_LIMITS.max_offset:g})")


def neighbour_limits(args: argparse.Namespace) -> NeighbourLimits:
    return NeighbourLimits(args.max_gap, args.max_angle, args.max_offset)


def add_strict(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--strict", action="store_true",
                        help="a field whose checks warn fails (exit 1), and its output is not written")


def add_merge_options(parser: argparse.ArgumentParser) -> None:
    """The options of every command that merges a field: its tolerance, its threads, the tables'
    own column names, the points' coordinate reference system and the length a junction may
    lose."""
    add_tolerance(parser)
    add_threads(parser)
    add_columns(parser)
    add_crs(parser)
    add_max_lost(parser)


def add_max_lost(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--max-lost", type=length_limit, metavar="L",
                        help="warn of a field where a junction lost a stretch longer than L, in the units of x and y "
                        f"(default {LOST_SPACINGS} plant spacings)")


def junction_words(both_kept: float | None, lost: float | None) -> str:
    """What a merge kept at the field's worst junction (the largest both_kept and lost), for the
    command's one line; nothing for a field without junctions."""
    if both_kept is None or lost is None:
        return ""
    return f"both kept up to {both_kept:.3g}, lost up to {lost:.3g}"


def check_output_folder(output: Location) -> None:
    """Refuses an output whose folder is not there, before any work; in a store, whose bucket is
    not there."""
    if isinstance(output, StoredPath):
        check_bucket(output, output=True)
    elif not output.parent.is_dir():
        raise FieldError(f"{output}: there is no folder {output.parent}")


def complain(message: object) -> None:
    print(f"{PROGRAM}: {printable(message)}", file=sys.stderr)


def report_warnings(caught: list[warnings.WarningMessage]) -> None:
    for warning in caught:
        complain(f"warning: {warning.message}")


def told(error: BaseException) -> int:
    """Tells of an error that a command expects, in one line (and, for a failed merge, its notes),
    and returns the command's exit code for it."""
    if isinstance(error, (MergeError, MemoryError)):
        first, *notes = failure_lines(error)
        complain(f"the merge failed: {first}")
        for note in notes:
            print(f"  {printable(note)}", file=sys.stderr)
        return MERGE_FAILED
    complain(error)
    return UNUSABLE
