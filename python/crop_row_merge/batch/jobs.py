"""Many fields on Dask's distributed scheduler: one task per field on a worker process, each
output written whole as OUTDIR/<field>.<format>, and one summary row per field in
OUTDIR/summary.csv. The fields and OUTDIR may lie in an object store: a task is sent the field's
URL and reads it there, and writes its output there too; only its summary row comes back."""

from __future__ import annotations

import contextlib
import importlib
import os
import pathlib
import sys
import time
import uuid
import warnings
from collections import Counter
from collections.abc import Callable, Iterable, Iterator, Mapping
from dataclasses import dataclass
from concurrent.futures import ThreadPoolExecutor
from typing import TYPE_CHECKING, Any, SupportsFloat, SupportsIndex

from .._call import DEFAULT_TOLERANCE, failure_lines, merge_arguments
from .._checks import caught_field_warnings, checked_max_lost, field_warning_messages
from .._columns import check_mapping
from .._errors import FieldError, MergeError, MissingExtraError, printable
from .._extras import require
from .._field import PathLike
from .._merge import plan_merge
from ..io.atomic import remove_abandoned
from ..io.fields import field_files, is_folder, refuse_replacing_inputs
from ..io.outputs import FORMATS, OutputFormat, whole_output_rows
from ..io.storage import Location, StoredPath, check_bucket, entries, location, make_folder, survey
from ..tools.build import DEFAULT_LIMITS, NeighbourLimits
from .summary import SUMMARY_FILE, Summary, SummaryRow, summary_frame, summary_row

if TYPE_CHECKING:
    import distributed
    import pandas


# As the module bounds its pool: more workers than this only fight over the cores.
MAX_WORKERS_PER_CORE = 4
# Files that are a field, or points to build one from, named by their name without the suffix.
FIELD_FILE_SUFFIXES = (".npz", ".parquet", ".csv", ".gpkg", ".shp", ".fgb", ".geojson")
# The statuses of a field whose output was written by this run.
WRITTEN = ("ok", "warned")
# Outputs in a store checked at once on a rerun: each check waits on the store, not the cores.
CHECKS_AT_ONCE = 16
STRICT_FAILURE = "the field's checks warned (see warnings), and strict makes that a failure; nothing was written"


@dataclass(frozen=True)
class FieldJob:
    """One field's task, as it travels to a worker: plain paths, names and numbers only."""

    name: str  # the field's, as its output and its summary row name it
    source: str
    target: str
    tolerance: float
    num_threads: int  # 0: the worker's share of its machine's cores
    columns: tuple[tuple[str, str], ...]  # documented names and the user's own
    tag: str  # names the batch's temporary files
    strict: bool  # a field that warns fails, its output unwritten
    limits: NeighbourLimits  # how a field of points alone is built
    max_lost: float | None  # None: the default limit
    crs: str | None = None  # the fields' CRS where their points have none
    # Of the store that source and target are URLs of; None: credentials from the worker's
    # environment.
    storage_options: dict[str, Any] | None = None


@dataclass(frozen=True)
class BatchPlan:
    """A batch whose arguments and outputs were checked: nothing of it has been read or written."""

    out_dir: Location
    jobs: list[FieldJob]
    force: bool
    tag: str


def field_name(path: Location) -> str:
    """A file's name without its suffix (.npz, or a points table's .parquet or .csv), a folder's
    name."""
    return path.stem if path.suffix in FIELD_FILE_SUFFIXES and not is_folder(path) else path.name


def max_workers() -> int:
    """The most worker processes a local cluster may have on this machine."""
    system = require("dask.system", "batch", "a batch's local cluster")
    return MAX_WORKERS_PER_CORE * int(system.CPU_COUNT)


def check_workers(workers: int) -> int:
    if not 1 <= workers <= max_workers():
        raise ValueError(f"workers must be from 1 to {max_workers()} ({MAX_WORKERS_PER_CORE} per core), not {workers}")
    return workers


def merge_fields(
    paths: Iterable[PathLike],
    out_dir: PathLike,
    client: distributed.Client | None = None,
    *,
    format: OutputFormat = "parquet",
    force: bool = False,
    tolerance: SupportsFloat | SupportsIndex = DEFAULT_TOLERANCE,
    num_threads: SupportsIndex = 0,
    workers: int | None = None,
    columns: Mapping[str, str] | None = None,
    strict: bool = False,
    max_gap: float = DEFAULT_LIMITS.max_gap,
    max_angle: float = DEFAULT_LIMITS.max_angle,
    max_offset: float = DEFAULT_LIMITS.max_offset,
    crs: object = None,
    on_field_done: Callable[[SummaryRow], None] | None = None,
    max_lost: SupportsFloat | None = None,
    storage_options: Mapping[str, Any] | None = None,
) -> pandas.DataFrame:
    """Merges every field into `out_dir`/<field name>.<format> on Dask and returns the summary of
    these fields as a pandas DataFrame, one row per field in the order given: status "ok",
    "warned" (merged and written, but its checks warned: see the row's warnings), "failed" (with
    the message) or "skipped" (its output exists, is whole and holds what the summary recorded,
    and `force` is false; the row keeps the counts of the run that merged it). With `strict`, a
    field that warns fails and its output is not written. `out_dir`/summary.csv gets these rows
    too, merged with the rows of other fields it holds.

    Without `client`, a local cluster of `workers` processes (one per core by default, at most
    four per core) runs the batch and stops with it; each merge then gets its worker's share of
    the cores, unless `num_threads` is given. `columns` maps documented column names to the
    fields' own. A path to points alone (a points table, or a folder or .npz file without
    connected_crop_rows) is built into its field on its worker, within `max_gap`, `max_angle`
    and `max_offset` as `build_field` builds it. `crs` is the fields' CRS where their points or
    files give none (see `merge_field`). `on_field_done` is called with each summary row as it is
    known. A field with a junction that lost more than `max_lost` is warned of (see
    merge_field). Arguments that cannot work, and outputs that would replace an input or each
    other, are refused before anything is read or written. A local cluster needs the script that calls this to guard its
    work with `if __name__ == "__main__":`, since its worker processes import that script.

    The fields and `out_dir` may be URLs of an object store (s3://bucket/prefix, and any scheme
    that fsspec knows): each worker then reads its field from the store and writes its output
    there, so that workers on machines that share no disk need only reach the store. Their
    credentials come from each worker's environment, or from `storage_options`, which Dask sends
    to the workers in the clear.
    """
    if client is not None and workers is not None:
        raise ValueError("workers sizes the local cluster; it does not go with a client")
    if workers is not None:
        check_workers(workers)
    limits = NeighbourLimits(max_gap, max_angle, max_offset)
    plan = plan_batch(paths, out_dir, format, force, tolerance, num_threads, columns, strict, limits, max_lost, crs,
                      storage_options)
    from .cluster import batch_client

    with batch_client(client, workers=workers) as live:
        return run_batch(plan, live, on_field_done)


def plan_batch(
    paths: Iterable[PathLike | Location],
    out_dir: PathLike | Location,
    format: str,
    force: bool,
    tolerance: SupportsFloat | SupportsIndex,
    num_threads: SupportsIndex,
    columns: Mapping[str, str] | None,
    strict: bool = False,
    limits: NeighbourLimits = DEFAULT_LIMITS,
    max_lost: SupportsFloat | None = None,
    crs: object = None,
    storage_options: Mapping[str, Any] | None = None,
) -> BatchPlan:
    """Checks a batch's arguments and outputs: one job per field, refusing a batch whose outputs
    would replace each other, the summary, or any file of any of its fields. OUTDIR's bucket, in
    a store, must exist; the fields' are asked once each, and each prefix that holds fields is
    listed once."""
    require("pandas", "batch", "merge_fields")
    require("distributed", "batch", "merge_fields")
    if format not in FORMATS:
        raise ValueError(f"format must be one of {', '.join(FORMATS)}, not {format!r}")
    if format != "npz":
        require("pyarrow", "batch", f"writing {format}")
    tolerance, num_threads = merge_arguments(tolerance, num_threads)
    limits.checked()
    limit = checked_max_lost(max_lost)
    if crs is not None:
        from .._crs import projjson, read_crs

        crs = projjson(read_crs(crs, "the CRS given"))  # refused here, and as text for the workers
    mapping = tuple(dict(columns or {}).items())
    check_mapping(dict(mapping))
    options = dict(storage_options) if storage_options else None
    out = resolved(location(out_dir, options))
    if isinstance(out, StoredPath):
        check_bucket(out, output=True)
    tag = uuid.uuid4().hex[:12] + "-"
    jobs: list[FieldJob] = []
    named: dict[str, PathLike | Location] = {}
    inputs: list[Location] = []
    sources = [(path, resolved(location(path, options))) for path in paths]  # workers may run elsewhere
    survey_fields([source for _, source in sources if isinstance(source, StoredPath)])
    for path, source in sources:
        name = field_name(source)
        if name in named:
            raise FieldError(f"{named[name]} and {path} are both named {name!r}; their outputs would collide")
        if name == pathlib.Path(SUMMARY_FILE).stem and format == "csv":
            raise FieldError(f"the output of {path} would overwrite the summary, {out / SUMMARY_FILE}")
        named[name] = path
        inputs.extend(field_files(source))
        target = str(out / f"{name}.{format}")
        jobs.append(FieldJob(name, str(source), target, tolerance, num_threads, mapping, tag, strict, limits, limit,
                             crs, options))
    if not jobs:
        raise FieldError("no fields to merge")
    targets = [out / f"{job.name}.{format}" for job in jobs]
    refuse_replacing_inputs([*targets, out / SUMMARY_FILE], inputs)
    return BatchPlan(out, jobs, force, tag)


def resolved(where: Location) -> Location:
    return where.resolve() if isinstance(where, pathlib.Path) else where


def survey_fields(sources: list[StoredPath]) -> None:
    """Learns what each field in a store is and holds from one listing of each prefix that holds
    them, after asking each bucket once, in bounded time, whether it can be reached. A field
    whose bucket cannot be is left for its worker to fail, saying why, while the others go on."""
    reachable: dict[str, bool] = {}
    for source in sources:
        if source.bucket not in reachable:
            try:
                check_bucket(source)
                reachable[source.bucket] = True
            except FieldError:
                reachable[source.bucket] = False
    survey(source for source in sources if reachable[source.bucket])


def run_batch(
    plan: BatchPlan, client: distributed.Client, on_field_done: Callable[[SummaryRow], None] | None = None
) -> pandas.DataFrame:
    """Runs a checked batch on `client`; the summary of its fields, as merge_fields returns it."""
    distributed = require("distributed", "batch", "merge_fields")
    try:
        make_folder(plan.out_dir)
    except OSError as error:
        raise FieldError(f"cannot make {plan.out_dir}: {error.strerror or error}") from error
    summary = Summary(plan.out_dir, [job.name for job in plan.jobs])
    if isinstance(plan.out_dir, pathlib.Path):
        remove_abandoned(plan.out_dir)  # of runs killed before they could
    rows: dict[str, SummaryRow] = {}

    def done(row: SummaryRow) -> None:
        rows[row["field"]] = row
        summary.record(row)
        if on_field_done is not None:
            on_field_done(row)

    try:
        pending: dict[str, str] = {}  # field: why it is merged again, or ""
        for job, (skipped, why) in zip(plan.jobs, kept_outputs(plan, summary)):
            if skipped is not None:
                done(skipped)
            else:
                pending[job.name] = why
        if pending:
            from .cluster import dask_kept_quiet

            try:
                with dask_kept_quiet():
                    for row in run_jobs(distributed, client, [job for job in plan.jobs if job.name in pending]):
                        if row["status"] in WRITTEN and pending[row["field"]]:
                            row["message"] = printable(f"merged again: {pending[row['field']]}")
                        done(row)
            finally:
                # Temporary files of tasks whose worker died; their tasks ran again elsewhere.
                if isinstance(plan.out_dir, pathlib.Path):
                    remove_abandoned(plan.out_dir)
    finally:
        # Also after Ctrl-C or a failure: the fields done so far are on record.
        summary.write()
    return summary_frame(rows[job.name] for job in plan.jobs)


def kept_outputs(plan: BatchPlan, summary: Summary) -> list[tuple[SummaryRow | None, str]]:
    """kept_output of each job, in order; in a store, OUTDIR listed once for all of them and the
    outputs read back side by side."""
    if plan.force:
        return [(None, "")] * len(plan.jobs)
    out_dir = plan.out_dir
    if isinstance(out_dir, pathlib.Path):
        return [kept_output(job, summary.earlier_row(job.name), out_dir) for job in plan.jobs]
    entries(out_dir)
    with ThreadPoolExecutor(CHECKS_AT_ONCE) as pool:
        return list(pool.map(lambda job: kept_output(job, summary.earlier_row(job.name), out_dir), plan.jobs))


def output_there(out_dir: Location, name: str) -> bool:
    """Whether OUTDIR holds an output `name`: on the disk, a link there counts, dangling or not."""
    if isinstance(out_dir, StoredPath):
        return name in entries(out_dir)
    return os.path.lexists(out_dir / name)


def output_size(out_dir: Location, name: str) -> int:
    if isinstance(out_dir, StoredPath):
        return entries(out_dir)[name]
    return os.stat(out_dir / name).st_size


def kept_output(job: FieldJob, earlier: SummaryRow | None, out_dir: Location) -> tuple[SummaryRow | None, str]:
    """The skipped row of a field whose output is there and whole, with the counts of the run that
    wrote it; else None, and why an output that is there is merged again."""
    target = out_dir / pathlib.PurePath(job.target).name
    if not output_there(out_dir, target.name):
        return None, ""
    if earlier is None or earlier["points_kept"] is None or earlier["output_bytes"] is None:
        return None, f"{target.name} exists, but {SUMMARY_FILE} does not record what was written to it"
    if job.strict and earlier["warnings"]:
        return None, f"{target.name} was written although its field warned, which strict does not allow"
    try:
        size = output_size(out_dir, target.name)
        rows = whole_output_rows(target) if size == earlier["output_bytes"] else None
    except (FieldError, OSError) as error:
        return None, str(error)
    if rows is None:
        return None, f"{target.name} has {size:,} bytes, where {earlier['output_bytes']:,} were written"
    if rows != earlier["points_kept"]:
        return None, f"{target.name} holds {rows:,} rows, where {earlier['points_kept']:,} were written"
    skipped = summary_row(
        job.name, "skipped", earlier["points_in"], earlier["points_kept"], earlier["seconds"],
        earlier["output_bytes"], f"{target.name} exists", earlier["warnings"], earlier["both_kept_m"],
        earlier["lost_m"],
    )
    return skipped, ""


def run_jobs(distributed: Any, client: Any, jobs: list[FieldJob]) -> Iterator[SummaryRow]:
    """Summary rows as the fields finish. Dask runs a task again when its worker dies; a task that
    keeps failing that way, or raises, makes a failed row."""
    plan = {} if all(job.num_threads for job in jobs) else thread_plan(client)
    # Before the fields' clocks start.
    client.run(load_libraries)
    # One graph for all the fields: the scheduler takes them in one message, not one each.
    keys = [f"crop-row-merge-{job.tag}{job.name}" for job in jobs]
    futures = dict(zip(client.map(merge_one, jobs, plan=plan, key=keys, pure=False), jobs))
    try:
        for future in distributed.as_completed(futures):
            job = futures[future]
            try:
                row = future.result()
            except Exception as error:
                row = summary_row(job.name, "failed", message=f"{type(error).__name__}: {error}")
            future.release()
            yield row
    finally:
        client.cancel(list(futures))


def thread_plan(client: Any) -> dict[str, int]:
    """Merge threads for each worker: its machine's cores shared among the task threads of all
    the workers on that machine, so that merges running together do not oversubscribe them."""
    cores = client.run(available_cores)
    workers = client.scheduler_info(n_workers=-1)["workers"]
    on_host: Counter[str] = Counter()
    for info in workers.values():
        on_host[info["host"]] += info["nthreads"]
    return {
        address: max(1, cores[address] // on_host[info["host"]])
        for address, info in workers.items()
        if address in cores
    }


def available_cores() -> int:
    """The cores this process may use: its affinity mask, lowered to its control group's quota."""
    from dask.system import CPU_COUNT

    return CPU_COUNT


def load_libraries() -> None:
    """What a field's task may load (pyarrow loads pandas too), loaded on a worker beforehand."""
    for module in ("pandas", "pyarrow.csv", "pyarrow.parquet"):
        with contextlib.suppress(ImportError):
            importlib.import_module(module)


def merge_one(job: FieldJob, plan: dict[str, int]) -> SummaryRow:
    """A worker's task: reads the field, merges it and writes the output; any failure of the
    field's own becomes its summary row, so that the other fields go on, and so do the warnings
    about its mistakes, which make its status "warned" (or, strict, "failed", with nothing
    written)."""
    start = time.perf_counter()
    points_in = None
    with caught_field_warnings() as caught:
        try:
            threads = job.num_threads or share_of_cores(plan)
            merge = plan_merge(job.source, job.target, tolerance=job.tolerance, num_threads=threads,
                               columns=dict(job.columns), limits=job.limits, max_lost=job.max_lost, crs=job.crs,
                               storage_options=job.storage_options)
            points_in = merge.field.point_rows()
            kept = merge.merged()
            both_kept, lost = kept.junctions.worst()
            if job.strict and field_warnings(caught):
                return summary_row(job.name, "failed", points_in, None, time.perf_counter() - start,
                                   message=STRICT_FAILURE, warnings=field_warnings(caught), both_kept_m=both_kept,
                                   lost_m=lost)
            written = merge.write(kept, job.tag)
        except (FieldError, MergeError, MissingExtraError, OSError, MemoryError) as error:
            return summary_row(job.name, "failed", points_in, None, time.perf_counter() - start,
                               message="; ".join(failure_lines(error)), warnings=field_warnings(caught))
    warned = field_warnings(caught)
    return summary_row(job.name, "warned" if warned else "ok", points_in, len(kept),
                       time.perf_counter() - start, written, warnings=warned, both_kept_m=both_kept, lost_m=lost)


def field_warnings(caught: list[warnings.WarningMessage]) -> str:
    return "; ".join(field_warning_messages(caught))


def share_of_cores(plan: dict[str, int]) -> int:
    """The merge threads of a task on this worker, from the plan; pyarrow's pool of threads, which
    reads and writes the files, gets the share of the worker's tasks too, so that the workers'
    pools together do not oversubscribe the cores."""
    from distributed import get_worker

    worker = get_worker()
    threads = plan.get(worker.address, 1)
    pyarrow = sys.modules.get("pyarrow")
    if pyarrow is not None and pyarrow.cpu_count() != threads * worker.state.nthreads:
        pyarrow.set_cpu_count(threads * worker.state.nthreads)
    return threads
