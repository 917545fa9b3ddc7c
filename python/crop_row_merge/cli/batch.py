"""`crop-row-merge batch FIELD... -o OUTDIR`: many fields on Dask, one output file each and a
summary."""

from __future__ import annotations

import argparse
import contextlib
from typing import Any

from .._errors import printable
from ..batch.summary import SUMMARY_FILE
from ..io.outputs import FORMATS
from ..io.storage import Location, has_wildcards, location, matches
from .arguments import TOLD, add_merge_options, add_neighbour_limits, add_strict, complain, neighbour_limits, told
from .bar import FieldBar, stderr_draws


def worker_count(text: str) -> int:
    from ..batch.jobs import check_workers

    value = int(text)
    try:
        return check_workers(value)
    except (ValueError, ImportError) as error:  # ImportError: the batch extra is missing
        raise argparse.ArgumentTypeError(str(error)) from None


def add_parser(commands: Any) -> None:
    parser = commands.add_parser("batch", help="merge many fields on Dask, one output file each")
    parser.add_argument("fields", nargs="+", metavar="FIELD",
                        help="as merge takes it: a field, or points alone (built on its worker); a path, or a "
                        "URL, whose wildcards (s3://bucket/fields/*) are expanded from one listing")
    parser.add_argument("-o", "--output", required=True, metavar="OUTDIR",
                        help=f"where <field name>.<format> and {SUMMARY_FILE} go; a path or a URL")
    parser.add_argument("--format", choices=FORMATS, default="parquet", help="of the outputs (default parquet)")
    parser.add_argument("--workers", type=worker_count, metavar="N",
                        help="worker processes of the local cluster (default one per core, at most 4 per core)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="run on the existing Dask cluster of this scheduler instead of a local one")
    parser.add_argument("--dashboard-address", metavar="ADDR",
                        help="where the local cluster serves Dask's dashboard (default any free port)")
    parser.add_argument("--force", action="store_true", help="merge again fields whose output exists")
    add_merge_options(parser)
    add_neighbour_limits(parser, for_points_alone=True)
    add_strict(parser)
    parser.set_defaults(usage=parser)


def run(args: argparse.Namespace) -> int:
    if args.scheduler and args.workers is not None:
        args.usage.error("--workers sizes the local cluster; it does not go with --scheduler")
    if args.scheduler and args.dashboard_address is not None:
        args.usage.error("--dashboard-address is the local cluster's; it does not go with --scheduler")
    try:
        from ..batch.jobs import plan_batch, run_batch

        fields, output = expanded(args.fields), location(args.output)
        bar = FieldBar(len(fields))
        plan = plan_batch(fields, output, args.format, args.force, args.tolerance, args.threads,
                          dict(args.column), args.strict, neighbour_limits(args), args.max_lost, args.crs)
        from ..batch.cluster import batch_client  # after the plan has found that Dask is there

        announce = (lambda link: complain(f"Dask's dashboard: {link}")) if stderr_draws() else None
        with batch_client(scheduler=args.scheduler, workers=args.workers, dashboard_address=args.dashboard_address,
                          on_dashboard=announce) as client, contextlib.closing(bar):
            summary = run_batch(plan, client, bar.advance)
    except TOLD as error:
        return told(error)
    counts = summary["status"].value_counts()
    ok, warned, skipped, failed = (int(counts.get(status, 0)) for status in ("ok", "warned", "skipped", "failed"))
    print(printable(
        f"{len(summary)} fields: {ok} ok, {warned} warned, {skipped} skipped, {failed} failed;"
        f" summary in {output / SUMMARY_FILE}"
    ))
    return 1 if failed else 0


def expanded(fields: list[str]) -> list[Location]:
    """The fields named: a URL with wildcards stands for every object and prefix it matches."""
    found: list[Location] = []
    for field in fields:
        where = location(field)
        found.extend(matches(where) if has_wildcards(where) else [where])
    return found
