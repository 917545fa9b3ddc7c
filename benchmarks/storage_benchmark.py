# Times a batch from and to an S3 server against the same batch on disk, and where a field's time
# goes in each.
"""Benchmark of fields and outputs in an object store.

It starts an S3 server on 127.0.0.1 (moto's, as the tests do, in this process), writes N fields of
100,000 points as folders of Parquet tables on disk and puts the same files in a bucket, and on one
local cluster of one worker per core, once running, merges them with `merge_fields` from disk to
disk and from the bucket to the bucket (one run each, after a warm-up of both), and checks that
the outputs are the same bytes. It prints fields per second and the CPU time of this process,
which runs the S3 server and the cluster's scheduler. Then, for where the time goes, it times the
steps of one field in this process, in interleaved rounds (medians): reading the field, its merge
and writing its output, on disk and in the bucket; and the requests of a read from the bucket
alone (the listing, and the tables fetched). It names the processor; the module's progress bar is
off (NO_COLOR).
"""

from __future__ import annotations

import argparse
import os
import pathlib
import shutil
import sys
import tempfile
import time
from collections.abc import Callable

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))  # the tests' S3 server

import pyarrow as pa  # noqa: E402

import crop_row_merge  # noqa: E402
from crop_row_merge.batch.cluster import local_client  # noqa: E402
from crop_row_merge.io.fields import TABLES, field_files  # noqa: E402
from crop_row_merge.io.storage import entries, location, read_whole  # noqa: E402
from file_benchmark import field_of, medians, processor  # noqa: E402
from object_store import s3_server  # noqa: E402

POINTS = 100_000


def cpu_timed(call: Callable[[], object]) -> tuple[float, float]:
    """Wall seconds, and CPU seconds of this process's threads, of one call."""
    wall, cpu = time.perf_counter(), time.process_time()
    call()
    return time.perf_counter() - wall, time.process_time() - cpu


def batch_part(store: object, fields: int, work: pathlib.Path) -> None:
    disk = [crop_row_merge.write_field(work / "fields" / f"field{i:04d}", field_of(POINTS, seed=i)) for i in range(fields)]
    store.upload(work / "fields", "fields")  # type: ignore[attr-defined]
    urls = [f"s3://crops/fields/{path.name}" for path in disk]
    with local_client(None) as client:
        count = len(client.scheduler_info()["workers"])
        crop_row_merge.merge_fields(disk[:count], work / "warm", client)  # the workers' imports and connections
        crop_row_merge.merge_fields(urls[:count], "s3://crops/warm", client)
        on_disk = cpu_timed(lambda: crop_row_merge.merge_fields(disk, work / "out", client))
        in_store = cpu_timed(lambda: crop_row_merge.merge_fields(urls, "s3://crops/out", client))
    for path in disk:
        name = f"{path.name}.parquet"
        if store.get(f"out/{name}") != (work / "out" / name).read_bytes():  # type: ignore[attr-defined]
            raise SystemExit(f"the output of {path.name} in the bucket differs from the one on disk")
    print(f"\n{fields} fields of {POINTS:,} points as Parquet folders, {count} workers, one run each")
    print(f"  {'':<36} {'seconds':>8} {'fields/s':>9} {'CPU s here':>11}")
    for label, (wall, cpu) in (("disk to disk", on_disk), ("bucket to bucket", in_store)):
        print(f"  {label:<36} {wall:>8.2f} {fields / wall:>9.1f} {cpu:>11.2f}")
    print(f"  the bucket does {on_disk[0] / in_store[0]:.2f}x the fields per second of the disk; "
          f"this process (the S3 server, the scheduler) took {in_store[1] - on_disk[1]:.2f} CPU s more")


def steps_part(work: pathlib.Path, rounds: int) -> None:
    field_path = work / "fields" / "field0000"
    url = "s3://crops/fields/field0000"
    field = crop_row_merge.read_field(field_path)
    tables = [location(f"{url}/{table}.parquet") for table in TABLES]

    def listed() -> None:
        entries(location(url))

    contenders = {
        "read, disk": lambda: crop_row_merge.read_field(field_path),
        "read, bucket": lambda: crop_row_merge.read_field(url),
        "  of which the listing": listed,
        "  of which the tables fetched": lambda: read_whole(tables),
        "the field's files named, bucket": lambda: field_files(url),
        "merge": lambda: crop_row_merge.merge_field(field),
        "merge and write, disk": lambda: crop_row_merge.merge_field(field, work / "step.parquet"),
        "merge and write, bucket": lambda: crop_row_merge.merge_field(field, "s3://crops/step.parquet"),
    }
    found = medians(contenders, rounds)
    print(f"\nOne field of {POINTS:,} points in this process, medians of {rounds} rounds, ms")
    for name, seconds in found.items():
        print(f"  {name:<36} {seconds * 1000:>8.2f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--fields", type=int, default=100, help="fields in the batch (default 100)")
    parser.add_argument("--rounds", type=int, default=15, help="timed rounds per step (default 15)")
    args = parser.parse_args()
    os.environ["NO_COLOR"] = "1"
    print(f"{processor()}; pyarrow {pa.__version__}")
    work = pathlib.Path(tempfile.mkdtemp(prefix="storage-benchmark-"))
    try:
        with s3_server() as store:
            batch_part(store, args.fields, work)
            steps_part(work, args.rounds)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
