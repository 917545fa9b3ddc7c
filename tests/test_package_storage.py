"""Fields and outputs in an object store, on a real S3 server on 127.0.0.1 (object_store.py), read
back with a plain client: a batch from the store into the store equal, table for table, to the
same batch on disk; a rerun that skips what is whole; a write that is interrupted or killed
leaves nothing under its name; two batches into one prefix lose no row; and fields the store
cannot give fail in their own rows while the others go on."""

from __future__ import annotations

import logging
import threading
import uuid
import warnings

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet
import pytest
from distributed import Client, LocalCluster

from crop_row_merge import (
    TABLES,
    Field,
    FieldError,
    OutputError,
    merge_field,
    merge_fields,
    merge_points,
    read_field,
    write_field,
)
from object_store import output_from_bytes
from package_support import assert_bit_identical, read_output, run_command, summaries_read_at_once, write_each
from support import junction_field, run_python

POINT_NAMES = ["row_key_1", "row_key_2", "x", "y"]

@pytest.fixture(scope="module")
def client(store):
    """Workers that find the store through the environment they inherit, as a cluster's would."""
    cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
                           silence_logs=logging.ERROR)
    with cluster, Client(cluster) as client:
        yield client


@pytest.fixture
def prefix(store):
    """A prefix of the bucket that no other test writes under."""
    return uuid.uuid4().hex[:12]


def fields_on_disk(folder, make_field):
    """Fields in every form a batch reads: .npz, a folder of Parquet, a folder of CSV with the
    points' own names recorded beside the tables, points alone as a Parquet table, and a file that
    is no field."""
    def field(seed):
        return make_field(2, 3, 40, stagger=0.2, seed=seed)

    folder.mkdir(parents=True)
    east = field(3)
    named = Field(*(east[table] for table in TABLES), columns={"x": "easting", "y": "northing"},
                  headers={"points_in_rows": ["row_key_1", "row_key_2", "easting", "northing", "height", "plant"]})
    points = field(4)["points_in_rows"]
    pyarrow.parquet.write_table(pa.table({name: points[:, i] for i, name in enumerate(POINT_NAMES)}),
                                folder / "west.parquet")
    (folder / "broken.npz").write_bytes(b"not a zip archive")
    return [
        write_field(folder / "north.npz", field(1)),
        write_field(folder / "south", field(2)),
        write_field(folder / "east", named, format="csv"),
        folder / "west.parquet",
        folder / "broken.npz",
    ]


def stored_summary(store, key):
    return pd.read_csv(pa.BufferReader(store.get(key)), dtype={"message": str, "warnings": str},
                       keep_default_na=False)


@pytest.mark.parametrize("format", ["parquet", "csv", "npz"])
def test_a_batch_from_the_store_into_the_store_is_the_batch_on_disk(tmp_path, store, client, prefix, make_field,
                                                                     monkeypatch, format):
    disk = fields_on_disk(tmp_path / "fields", make_field)
    store.upload(tmp_path / "fields", f"{prefix}/fields")
    monkeypatch.chdir(tmp_path)
    on_disk = merge_fields(disk, tmp_path / "out", client, format=format)
    urls = [store.url(f"{prefix}/fields/{path.name}") for path in disk]
    in_store = merge_fields(urls, store.url(f"{prefix}/out"), client, format=format)

    assert list(in_store["status"]) == list(on_disk["status"]) == ["ok"] * 4 + ["failed"]
    same = ["field", "status", "points_in", "points_kept", "warnings", "both_kept_m", "lost_m"]
    pd.testing.assert_frame_equal(in_store[same], on_disk[same])
    assert in_store["message"].iloc[-1].startswith(f"cannot read {urls[-1]}: ")
    written = store.keys(f"{prefix}/out/")
    for row in in_store.itertuples():
        key = f"{prefix}/out/{row.field}.{format}"
        if row.status == "failed":
            assert key not in written
            continue
        assert written[key] == row.output_bytes  # what a rerun compares
        data, local = store.get(key), tmp_path / "out" / f"{row.field}.{format}"
        if format == "npz":  # a zip written as a stream: the same arrays, other headers
            assert_bit_identical(output_from_bytes(key, data), read_output(local)[0])
        else:
            assert data == local.read_bytes()
    on_record = stored_summary(store, f"{prefix}/out/summary.csv")
    assert list(on_record["field"]) == list(in_store["field"])
    local_record = pd.read_csv(tmp_path / "out" / "summary.csv", keep_default_na=False, dtype={"warnings": str})
    assert list(on_record.columns) == list(local_record.columns)
    pd.testing.assert_frame_equal(on_record[same[2:]], local_record[same[2:]])
    assert sorted(path.name for path in tmp_path.iterdir()) == ["fields", "out"]  # no folder named after a URL


def test_a_rerun_skips_whole_outputs_and_merges_again_a_damaged_one(tmp_path, store, client, prefix, make_field):
    disk = fields_on_disk(tmp_path / "fields", make_field)[:3]
    store.upload(tmp_path / "fields", f"{prefix}/fields")
    urls = [store.url(f"{prefix}/fields/{path.name}") for path in disk]
    out = store.url(f"{prefix}/out")
    first = merge_fields(urls, out, client)
    damaged = f"{prefix}/out/south.parquet"
    whole = store.get(damaged)
    store.put(damaged, whole[: len(whole) // 2])

    again = merge_fields(urls, out, client)
    assert list(again["status"]) == ["skipped", "ok", "skipped"]
    assert again["message"][1] == (
        f"merged again: south.parquet has {len(whole) // 2:,} bytes, where {len(whole):,} were written")
    assert store.get(damaged) == whole
    assert list(again["points_kept"]) == list(first["points_kept"])


def big_write(file):
    """Writes more than one part of an upload, so that a multipart upload has begun."""
    from crop_row_merge.io import storage

    file.write(b"x" * (storage.PART_BYTES + 1))


def test_an_interrupted_write_leaves_nothing_under_its_name_nor_any_part(store, prefix, monkeypatch):
    from crop_row_merge.io import outputs, storage

    monkeypatch.setattr(storage, "PART_BYTES", 5 << 20)  # S3's smallest part
    began = []

    def interrupted(table, file, header=True):
        big_write(file)
        began.extend(store.unfinished_uploads(prefix))
        raise KeyboardInterrupt

    monkeypatch.setattr(outputs, "write_csv", interrupted)
    with pytest.raises(KeyboardInterrupt):
        merge_field(junction_field(), store.url(f"{prefix}/merged.csv"))
    assert began == [f"{prefix}/merged.csv"]
    assert store.keys(prefix) == {} and store.unfinished_uploads(prefix) == []


def test_a_killed_write_leaves_nothing_under_its_name(store, prefix):
    done = run_python(
        f"""
        import os, signal
        from crop_row_merge import merge_field
        from crop_row_merge.io import outputs, storage
        from support import junction_field

        storage.PART_BYTES = 5 << 20

        def killed(table, file, header=True):
            file.write(b"x" * (storage.PART_BYTES + 1))
            os.kill(os.getpid(), signal.SIGKILL)

        outputs.write_csv = killed
        merge_field(junction_field(), {store.url(f"{prefix}/merged.csv")!r})
        """
    )
    assert done.returncode == -9
    assert store.keys(prefix) == {}
    assert store.unfinished_uploads(prefix) == [f"{prefix}/merged.csv"]  # invisible; a lifecycle rule ends it


def test_two_batches_into_one_prefix_lose_no_row(tmp_path, store, client, prefix):
    names = [f"field{number}" for number in range(6)]
    for name in names:
        write_field(store.url(f"{prefix}/fields/{name}.npz"), junction_field())
    out = store.url(f"{prefix}/out")
    halves = [names[::2], names[1::2]]
    batches = [threading.Thread(target=merge_fields, args=([store.url(f"{prefix}/fields/{n}.npz") for n in half], out,
                                                          client)) for half in halves]
    for batch in batches:
        batch.start()
    for batch in batches:
        batch.join()
    assert sorted(stored_summary(store, f"{prefix}/out/summary.csv")["field"]) == names


def test_summaries_that_read_the_object_at_once_still_lose_no_row(store, prefix, monkeypatch):
    """Two batches' summaries read the prefix's rows at the same moment, then both write: there is
    no lock in a store, so the second write finds that the object changed since it was read, and
    the batch reads and merges it again. Without the condition, the last write would drop the
    other batch's row. S3 takes conditional writes of one object one at a time; the lock here
    makes moto's server do so too."""
    from crop_row_merge.batch import summary as summary_module
    from crop_row_merge.batch.summary import Summary
    from crop_row_merge.io.storage import location

    summaries = [Summary(location(store.url(f"{prefix}/out")), [name]) for name in ("north", "south")]
    replace, one_at_a_time = summary_module.replaced_unless_changed, threading.Lock()

    def replace_alone(*arguments):
        with one_at_a_time:
            return replace(*arguments)

    summaries_read_at_once(monkeypatch)
    monkeypatch.setattr(summary_module, "replaced_unless_changed", replace_alone)
    write_each(summaries)
    assert sorted(stored_summary(store, f"{prefix}/out/summary.csv")["field"]) == ["north", "south"]


def test_fields_the_store_cannot_give_fail_in_their_rows_and_the_others_go_on(store, client, prefix):
    write_field(store.url(f"{prefix}/fields/north.npz"), junction_field())
    paths = [store.url(f"{prefix}/fields/north.npz"), "s3://no-such-bucket/south.npz",
             store.url(f"{prefix}/fields/nothing-here")]
    summary = merge_fields(paths, store.url(f"{prefix}/out"), client)
    assert list(summary["status"]) == ["ok", "failed", "failed"]
    assert list(summary["message"][1:]) == [
        "s3://no-such-bucket/south.npz does not exist: there is no bucket no-such-bucket",
        f"{paths[2]} does not exist",
    ]


def test_the_batch_command_takes_fields_by_a_wildcard_and_a_store_as_outdir(tmp_path, store, client, prefix):
    for name in ("north", "south"):
        write_field(store.url(f"{prefix}/fields/{name}"), junction_field())
    out = store.url(f"{prefix}/out")
    done = run_command("batch", store.url(f"{prefix}/fields/*"), "-o", out, "--scheduler",
                       client.scheduler.address, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"2 fields: 2 ok, 0 warned, 0 skipped, 0 failed; summary in {out}/summary.csv\n"
    assert sorted(store.keys(f"{prefix}/out/")) == [f"{prefix}/out/{name}" for name in
                                                   ("north.parquet", "south.parquet", "summary.csv")]
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("options, error", [
    ({}, None),
    ({"key": "AKIAUNKNOWN", "secret": "wrong"}, "access denied"),
])
def test_storage_options_reach_the_store(store, prefix, monkeypatch, options, error):
    url = store.url(f"{prefix}/north")
    write_field(url, junction_field())
    monkeypatch.delenv("AWS_ACCESS_KEY_ID")
    monkeypatch.delenv("AWS_SECRET_ACCESS_KEY")
    given = options or {"key": store.environment["AWS_ACCESS_KEY_ID"],
                        "secret": store.environment["AWS_SECRET_ACCESS_KEY"]}
    if error is None:
        field = read_field(url, storage_options=given)
        assert_bit_identical(field["points_in_rows"], junction_field()["points_in_rows"])
    else:
        with pytest.raises(FieldError, match=f"^cannot read {url}: {error}"):
            read_field(url, storage_options=given)


GIS_SUFFIXES = [".gpkg", ".shp", ".fgb", ".geojson", ".parquet"]


def gis_points(folder, make_field, suffix):
    """Points in UTM metres as a GIS tool writes them, in a file of `suffix` (a Shapefile with its
    parts)."""
    import geopandas as gpd

    points = make_field(2, 3, 40, stagger=0.2, seed=7)["points_in_rows"]
    frame = gpd.GeoDataFrame(
        {"row_key_1": points[:, 0].astype(np.int64), "row_key_2": points[:, 1].astype(np.int64),
         "detection": np.arange(len(points))},
        geometry=gpd.points_from_xy(points[:, 2] + 500_012.3, points[:, 3] + 5_040_047.6), crs="EPSG:32632",
    )
    folder.mkdir()
    path = folder / f"points{suffix}"
    frame.to_parquet(path) if suffix == ".parquet" else frame.to_file(path)
    return path, frame.crs


def gis_table(source):
    """A GeoPackage's CRS and rows, from its path or its bytes."""
    import pyogrio

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # GDAL's remark on bytes that have no suffix
        meta, table = pyogrio.read_arrow(source)
    return meta["crs"], table


@pytest.mark.parametrize("suffix", GIS_SUFFIXES)
def test_points_in_a_gis_file_in_the_store_connect_and_merge_as_on_disk(tmp_path, store, prefix, make_field, suffix):
    local, crs = gis_points(tmp_path / "in", make_field, suffix)
    store.upload(tmp_path / "in", f"{prefix}/in")
    source, out = store.url(f"{prefix}/in/{local.name}"), store.url(f"{prefix}/out")

    pd.testing.assert_frame_equal(pd.DataFrame(merge_points(source).to_wkb()),
                                  pd.DataFrame(merge_points(local).to_wkb()))
    for field, merged in [("field", "merged.gpkg"), (f"{out}/field", f"{out}/merged.gpkg")]:
        points = local.relative_to(tmp_path) if field == "field" else source
        for arguments in (["connect", points, "-o", field], ["merge", field, "-o", merged]):
            done = run_command(*arguments, cwd=tmp_path)
            assert done.returncode == 0 and done.stderr == "", done.stderr

    names = sorted(path.name for path in (tmp_path / "field").iterdir())
    assert "crs.json" in names
    assert sorted(store.keys(f"{prefix}/out/field/")) == [f"{prefix}/out/field/{name}" for name in names]
    for record in {"crs.json", "columns.json"} & set(names):
        assert store.get(f"{prefix}/out/field/{record}") == (tmp_path / "field" / record).read_bytes()
    assert read_field(f"{out}/field").crs.equals(crs)
    in_store, on_disk = gis_table(store.get(f"{prefix}/out/merged.gpkg")), gis_table(tmp_path / "merged.gpkg")
    assert in_store[0] == on_disk[0] and in_store[1].equals(on_disk[1])
    assert sorted(path.name for path in tmp_path.iterdir()) == ["field", "in", "merged.gpkg"]


def test_a_rerun_into_the_store_skips_a_whole_gpkg_output(tmp_path, store, client, prefix, make_field):
    local, _ = gis_points(tmp_path / "in", make_field, ".fgb")
    store.upload(tmp_path / "in", f"{prefix}/in")
    source, out = store.url(f"{prefix}/in/{local.name}"), store.url(f"{prefix}/out")
    first = merge_fields([source], out, client, format="gpkg")
    written = store.get(f"{prefix}/out/points.gpkg")
    again = merge_fields([source], out, client, format="gpkg")
    assert list(first["status"]) == ["ok"] and list(again["status"]) == ["skipped"]
    assert again["points_kept"][0] == first["points_kept"][0] == gis_table(written)[1].num_rows
    assert store.get(f"{prefix}/out/points.gpkg") == written


def test_a_gpkg_output_that_fails_leaves_nothing_in_the_store_nor_on_this_machine(store, prefix, monkeypatch,
                                                                                    tmp_path):
    import tempfile

    from crop_row_merge.io import outputs

    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    field = junction_field()

    def failing(local, *_):
        local.write_bytes(b"half a GeoPackage")
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(outputs, "write_gpkg", failing)
    url = store.url(f"{prefix}/merged.gpkg")
    with pytest.raises(OutputError, match=f"^cannot write {url}: No space left on device$"):
        merge_field(field, url, crs="EPSG:32632")
    assert store.keys(f"{prefix}/") == {}
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("command, output", [
    ("junctions", "report.csv"),
    ("junctions", "report.parquet"),
    ("plot", "picture.png"),
])
def test_a_report_and_a_picture_go_to_the_store_whole_as_on_disk(tmp_path, store, prefix, command, output):
    write_field(tmp_path / "f", junction_field())
    store.upload(tmp_path / "f", f"{prefix}/f")
    on_disk = run_command(command, "f", "-o", output, cwd=tmp_path)
    assert on_disk.returncode == 0, on_disk.stderr
    url = store.url(f"{prefix}/{output}")
    done = run_command(command, store.url(f"{prefix}/f"), "-o", url, cwd=tmp_path)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    assert done.stdout == on_disk.stdout.replace("f:", f"{store.url(prefix)}/f:", 1).replace(output, url)
    assert store.get(f"{prefix}/{output}") == (tmp_path / output).read_bytes()
    assert sorted(path.name for path in tmp_path.iterdir()) == ["f", output]
