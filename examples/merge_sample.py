"""Runs the merge on a built-in sample field, or on arrays from an .npz file, and says what it did.

Prints what went in and what came out: records, points in, points kept and
dropped, per neighbour slot and for the junctions that dropped the most.
Optionally writes the result to an .npz file and a picture of the field
before and after the merge to a PNG file.
"""

from __future__ import annotations

import sys

try:  # Ctrl-C while the libraries load ends as it does later
    import argparse
    import os
    import pathlib
    import time
    import warnings

    sys.path.insert(0, str(pathlib.Path(__file__).parent))

    import numpy as np

    import crop_row_merge as crm
    from crop_row_merge._errors import printable  # names from files and paths, escaped
    from synthetic_field import make_field
except KeyboardInterrupt:
    print("interrupted", file=sys.stderr)
    sys.exit(130)

ARRAY_NAMES = crm.TABLES
SAMPLE_DEFAULTS = {"lines": 10, "rows_per_line": 8, "points_per_row": 1000}
SAMPLE_STAGGER = 0.3  # rows of one line apart sideways, so that a junction's two rows show apart
TOP_JUNCTIONS = 5


def main(argv: list[str] | None = None) -> int:
    parser = argument_parser()
    args = parser.parse_args(argv)
    # The package's warnings (a placeholder third point, say) as one line each.
    warnings.formatwarning = lambda message, *_: printable(f"warning: {message}") + "\n"
    try:
        field, origin = load_field(parser, args)
        print(printable(origin))
        for name in ARRAY_NAMES:
            print(f"  {name:<20} {describe_array(field[name])}")
        start = time.perf_counter()
        result = crm.merge_field(field, args.output, tolerance=args.tolerance, num_threads=args.threads)
        seconds = time.perf_counter() - start
        print(f"merged with tolerance {args.tolerance:g}, num_threads {args.threads} in {seconds:.2f} s")
        if args.picture:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", crm.FieldWarning)  # the merge above has warned already
                crm.plot_field(field, args.picture, tolerance=args.tolerance, num_threads=args.threads)
        drops = crm.junction_drops(field, tolerance=args.tolerance, num_threads=args.threads)
    except crm.MergeError as error:
        print(f"the merge failed: {error}", file=sys.stderr)
        return 1
    except MemoryError:
        print("the merge failed: out of memory", file=sys.stderr)
        return 1
    except (crm.FieldError, crm.MissingExtraError) as error:
        print(error, file=sys.stderr)
        return 2
    except (TypeError, ValueError, OverflowError) as error:
        # The notes name the argument and say what it should have been.
        print(f"the merge refused its arguments: {type(error).__name__}: {error}", file=sys.stderr)
        for note in getattr(error, "__notes__", []):
            print(f"  {note}", file=sys.stderr)
        return 2
    print_summary(field, result, drops)
    if args.output:
        array = f" (array '{crm.MERGED_ARRAY}')" if args.output.suffix == ".npz" else ""
        print(printable(f"wrote {result.shape[0]:,} points to {args.output}{array}"))
    if args.picture:
        print(printable(f"wrote the picture to {args.picture}"))
    return 0


def argument_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    source = parser.add_argument_group(
        "what to merge",
        "the built-in sample field, generated, unless --input names an .npz file",
    )
    source.add_argument(
        "--input", type=pathlib.Path, metavar="FILE.npz",
        help="an .npz file holding " + ", ".join(ARRAY_NAMES),
    )
    for name, meaning in (
        ("lines", "parallel lines"),
        ("rows_per_line", "crop rows per line"),
        ("points_per_row", "points per crop row"),
    ):
        source.add_argument(
            "--" + name.replace("_", "-"), type=int,
            help=f"sample: {meaning} (default {SAMPLE_DEFAULTS[name]})",
        )
    merge = parser.add_argument_group("the merge")
    merge.add_argument(
        "--tolerance", type=float, default=0.1, help="margin of the overlap test (default 0.1)"
    )
    merge.add_argument(
        "--threads", type=int, default=0,
        help="num_threads; 0 (the default) takes the count from the environment",
    )
    written = parser.add_argument_group("what to write")
    written.add_argument(
        "--output", type=pathlib.Path, metavar="FILE",
        help="the result: .npz (the array 'merged_points'), .parquet or .csv",
    )
    written.add_argument(
        "--picture", type=pathlib.Path, metavar="FILE.png",
        help="the field before and after the merge, with a few junctions enlarged",
    )
    return parser


def load_field(parser: argparse.ArgumentParser, args: argparse.Namespace) -> tuple[crm.Field, str]:
    """The field to merge, and a line that says where it comes from."""
    sample_options = {name: getattr(args, name) for name in SAMPLE_DEFAULTS}
    if args.input is None:
        sizes = {
            name: SAMPLE_DEFAULTS[name] if value is None else value
            for name, value in sample_options.items()
        }
        origin = (
            f"sample field: {sizes['lines']} lines of {sizes['rows_per_line']} crop rows, "
            f"{sizes['points_per_row']:,} points each"
        )
        arrays = make_field(**sizes, stagger=SAMPLE_STAGGER)
        return crm.Field(*(arrays[name] for name in ARRAY_NAMES)), origin
    given = [name for name, value in sample_options.items() if value is not None]
    if given:
        options = ", ".join("--" + name.replace("_", "-") for name in given)
        parser.error(f"{options}: the sample's sizes do not go with --input")
    return crm.read_field(args.input), f"input: {args.input}"


def describe_array(array: np.ndarray) -> str:
    shape = " x ".join(f"{size:,}" for size in array.shape)
    return f"{shape} {array.dtype}"


def print_summary(field: crm.Field, result: np.ndarray, drops: crm.JunctionDrops) -> None:
    points = field["points_in_rows"].shape[0]
    gathered = int(drops.points_in.sum())
    dropped = int(drops.dropped.sum())
    print(f"records:     {field['connected_crop_rows'].shape[0]:,}")
    print(f"points in:   {points:,}")
    print(f"points kept: {result.shape[0]:,}")
    share = f" ({dropped / gathered:.1%} of the gathered points)" if gathered else ""
    print(f"dropped:     {dropped:,}{share}")
    outside = int(np.count_nonzero(drops.gathered == 0))
    if outside:
        print(f"  {outside:,} points belong to no record's crop row and are left out")
    if gathered > points - outside:
        print(
            f"  {gathered - (points - outside):,} points are gathered again by records "
            "that share a crop row"
        )
    if not drops.slots_used.any():
        print("no record names a neighbour: nothing was trimmed")
        return
    print_slot_totals(drops)
    print_top_junctions(field["connected_crop_rows"], drops)


def print_slot_totals(drops: crm.JunctionDrops) -> None:
    print("dropped per neighbour slot (a point counts at the first slot that drops it):")
    print("  slot  junctions  with drops    dropped")
    for slot in range(int(drops.slots_used.max())):
        junctions = drops.slots_used > slot
        with_drops = np.count_nonzero(drops.dropped[:, slot] > 0)
        print(
            f"  {slot:>4}  {np.count_nonzero(junctions):>9,}  {with_drops:>10,}"
            f"  {int(drops.dropped[:, slot].sum()):>9,}"
        )


def print_top_junctions(connected: np.ndarray, drops: crm.JunctionDrops) -> None:
    junctions = drops.junctions_by_drops()
    if not junctions:
        return
    print(f"junctions with the most drops (of {len(junctions):,} that drop any):")
    print("  record  crop row        slot  neighbour row   points  dropped  kept")
    for record, slot in junctions[:TOP_JUNCTIONS]:
        own = "({:g}, {:g})".format(*connected[record, 1:3])
        neighbour = "({:g}, {:g})".format(*connected[record, 3 + 2 * slot : 5 + 2 * slot])
        print(
            f"  {record:>6}  {own:<14}  {slot:>4}  {neighbour:<14}"
            f"  {drops.points_in[record]:>6,}  {drops.dropped[record, slot]:>7,}"
            f"  {drops.kept_per_record[record]:>4,}"
        )


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        sys.exit(130)
    except BrokenPipeError:
        # The reader (head, say) has gone: stop quietly, as command-line tools do,
        # and keep the interpreter from complaining about stdout when it exits.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        sys.exit(1)
