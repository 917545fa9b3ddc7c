"""What the package does to keep a user's data: no output ever replaces an input, outputs that are
whole after any stop, a summary that loses no row, and user mistakes that end in one line and
exit 2 instead of a traceback (unusable arguments, huge or unreadable files, a scheduler that is
not one, Ctrl-C while a cluster starts), with file contents never reaching the terminal raw."""

from __future__ import annotations

import fcntl
import json
import logging
import os
import pathlib
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import zipfile

import numpy as np
import pandas as pd
import pytest
from distributed import Client, LocalCluster

import _native
from crop_row_merge import FieldError, merge_field, merge_fields, plot_field, read_field, write_field
from crop_row_merge._errors import printable
from package_support import (
    assert_bit_identical,
    direct_merge,
    read_output,
    run_command,
    summaries_read_at_once,
    write_each,
)
from support import junction_field, run_python
from terminal import child_env, open_terminal, read_until_closed


SAMPLE_JOB = pathlib.Path(__file__).resolve().parents[1] / "examples" / "merge_sample.py"


@pytest.fixture(scope="module")
def client():
    cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
                           silence_logs=logging.ERROR)
    with cluster, Client(cluster) as client:
        yield client


def contents(folder: pathlib.Path) -> dict[str, bytes]:
    return {str(path.relative_to(folder)): path.read_bytes() for path in sorted(folder.rglob("*")) if path.is_file()}


# ---------------------------------------------------------------------------------------------
# No output replaces an input.


def npz_field(tmp_path):
    np.savez(tmp_path / "f.npz", **junction_field())


def folder_field(tmp_path, name="north"):
    write_field(tmp_path / "d" / name, junction_field())
    np.savez(tmp_path / "d" / "other.npz", **junction_field())


def linked(kind, name="link.npz", target="f.npz"):
    def make(tmp_path):
        npz_field(tmp_path)
        write_field(tmp_path / "d" / "north", junction_field())
        (os.symlink if kind == "symbolic" else os.link)(tmp_path / target, tmp_path / name)
    return make


def other_field_named_after_a_table(tmp_path):
    folder_field(tmp_path)
    (tmp_path / "d" / "other").mkdir()
    np.savez(tmp_path / "d" / "other" / "points_in_rows.npz", **junction_field())


def folder_named_after_a_table(tmp_path):
    write_field(tmp_path / "d" / "points_in_rows", junction_field())


REPLACING = {
    "merge npz onto itself": (npz_field, ["merge", "f.npz", "-o", "f.npz"], "f.npz"),
    "merge onto a table of the folder": (
        folder_field, ["merge", "d/north", "-o", "d/north/points_in_rows.parquet"], "points_in_rows.parquet"),
    "merge onto a symbolic link to the input": (linked("symbolic"), ["merge", "f.npz", "-o", "link.npz"], "f.npz"),
    "merge onto a hard link of the input": (linked("hard"), ["merge", "f.npz", "-o", "link.npz"], "f.npz"),
    "batch into a field's folder": (
        other_field_named_after_a_table, ["batch", "d/north", "d/other/points_in_rows.npz", "-o", "d/north"],
        "points_in_rows.parquet"),
    "batch into a field's folder, forced": (
        other_field_named_after_a_table,
        ["batch", "d/north", "d/other/points_in_rows.npz", "-o", "d/north", "--force"], "points_in_rows.parquet"),
    "batch into a folder field named after a table": (
        folder_named_after_a_table, ["batch", "d/points_in_rows", "-o", "d/points_in_rows"], "points_in_rows.parquet"),
    "plot onto a symbolic link to the input": (
        linked("symbolic", "p.png"), ["plot", "f.npz", "-o", "p.png"], "f.npz"),
    "plot onto a hard link of a table of the folder": (
        linked("hard", "p.png", "d/north/points_in_rows.parquet"), ["plot", "d/north", "-o", "p.png"],
        "points_in_rows.parquet"),
    "connect onto a symbolic link to the input": (
        linked("symbolic"), ["connect", "f.npz", "-o", "link.npz"], "f.npz"),
    "sample job onto its input": (npz_field, ["sample", "--input", "f.npz", "--output", "f.npz"], "f.npz"),
    "sample job onto a symbolic link to its input": (
        linked("symbolic"), ["sample", "--input", "f.npz", "--output", "link.npz"], "f.npz"),
    "sample job's picture onto a symbolic link to its input": (
        linked("symbolic", "p.png"), ["sample", "--input", "f.npz", "--picture", "p.png"], "f.npz"),
    "sample job's picture onto a hard link of a table": (
        linked("hard", "p.png", "d/north/points_in_rows.parquet"), ["sample", "--input", "d/north", "--picture", "p.png"],
        "points_in_rows.parquet"),
}


def run_writer(arguments, cwd):
    """The command, or the sample job (`sample` first), as a user runs it."""
    if arguments[0] != "sample":
        return run_command(*arguments, cwd=cwd)
    return subprocess.run([sys.executable, str(SAMPLE_JOB), *arguments[1:]], capture_output=True, text=True,
                          timeout=120, cwd=cwd, env=child_env(NO_COLOR="1"))


@pytest.mark.parametrize("prepare, arguments, named", REPLACING.values(), ids=REPLACING.keys())
def test_every_writer_refuses_an_output_that_would_replace_an_input(tmp_path, prepare, arguments, named):
    prepare(tmp_path)
    before = contents(tmp_path)
    done = run_writer(arguments, cwd=tmp_path)
    assert done.returncode == 2
    assert arguments[0] == "sample" or done.stdout == ""  # the sample job tells of its input first
    assert "would replace" in done.stderr and named in done.stderr and "Traceback" not in done.stderr
    assert done.stderr.count("\n") == 1
    assert contents(tmp_path) == before


def test_the_api_refuses_an_output_that_would_replace_an_input(tmp_path):
    folder_field(tmp_path)
    north, other = tmp_path / "d" / "north", tmp_path / "d" / "other.npz"
    (tmp_path / "out").mkdir()
    os.link(other, tmp_path / "out" / "other.npz")
    before = contents(tmp_path)
    attempts = [
        lambda: merge_field(north, north / "points_in_rows.parquet"),
        lambda: merge_field(read_field(north), north / "row_information.parquet"),
        lambda: merge_fields([other], tmp_path / "d", format="npz"),
        lambda: merge_fields([other], tmp_path / "out", format="npz", force=True),  # a hard link of it
        lambda: write_field(north, north),
        lambda: write_field(other, other),
        lambda: plot_field(other, other),
        lambda: plot_field(read_field(north), north / "connected_crop_rows.parquet"),
    ]
    for attempt in attempts:
        with pytest.raises(FieldError, match="would replace"):
            attempt()
    assert contents(tmp_path) == before


# ---------------------------------------------------------------------------------------------
# Mistakes end in one line and exit 2, before any work.


@pytest.mark.parametrize(
    "option, value, message",
    [
        ("--tolerance", "nan", "tolerance must not be NaN"),
        ("--tolerance", "wide", "could not convert string to float: 'wide'"),
        ("--threads", str(2**64), "int too big to convert"),
        ("--threads", "-1", "must not be negative, not -1"),
    ],
)
@pytest.mark.parametrize("command", ["merge", "batch"])
def test_unusable_merge_options_exit_2_before_any_work(tmp_path, command, option, value, message):
    npz_field(tmp_path)
    output = "out.npz" if command == "merge" else "out"
    done = run_python(
        f"""
        import os, sys
        import distributed

        def refused(*args, **kwargs):
            raise AssertionError("a cluster was started")

        distributed.LocalCluster = distributed.Client = refused
        os.chdir({str(tmp_path)!r})
        from crop_row_merge.cli import main
        sys.exit(main([{command!r}, "f.npz", "-o", {output!r}, {option!r}, {value!r}]))
        """
    )
    assert done.returncode == 2 and message in done.stderr and "Traceback" not in done.stderr
    assert not (tmp_path / output).exists()


@pytest.mark.parametrize(
    "name, value",
    [
        ("tolerance", float("nan")),
        ("tolerance", "0.1"),
        ("tolerance", None),
        ("tolerance", 10**400),
        ("num_threads", 2**64),
        ("num_threads", -1),
        ("num_threads", 4.0),
        ("num_threads", "2"),
    ],
)
def test_the_api_refuses_unusable_merge_options_as_the_module_does_before_it_reads(tmp_path, name, value):
    arguments = {"tolerance": 0.1, "num_threads": 1, name: value}
    with pytest.raises((TypeError, ValueError, OverflowError)) as module:
        _native.merge_points_removing_overlap(**junction_field(), **arguments)
    missing = tmp_path / "missing.npz"  # reading it would raise FieldError
    for call in (lambda: merge_field(missing, **arguments), lambda: merge_fields([missing], tmp_path / "out", **arguments)):
        with pytest.raises(type(module.value)) as raised:
            call()
        assert str(raised.value) == str(module.value)
        assert raised.value.__notes__ == [f"while processing '{name}'"]
    assert not (tmp_path / "out").exists()


def npz_with_header_claiming(tmp_path, shape):
    """A field whose points_in_rows member says it holds `shape`, and holds only what it has."""
    path = tmp_path / "f.npz"
    np.savez(path, **junction_field())
    with zipfile.ZipFile(path) as archive:
        members = {name: archive.read(name) for name in archive.namelist()}
    points = members["points_in_rows.npy"]
    header_end = points.index(b"\n") + 1
    header = ("{'descr': '<f8', 'fortran_order': False, 'shape': %r, }" % (shape,)).ljust(header_end - 11) + "\n"
    members["points_in_rows.npy"] = points[:8] + len(header).to_bytes(2, "little") + header.encode() + points[header_end:]
    with zipfile.ZipFile(path, "w") as archive:
        for name, data in members.items():
            archive.writestr(name, data)
    return path


def test_an_npz_whose_header_claims_more_than_it_holds_is_refused_with_the_bytes(tmp_path):
    npz_with_header_claiming(tmp_path, (2**60, 5))
    with pytest.raises(FieldError, match=r"points_in_rows claims 46,116,860,184,273,879,040 bytes"):
        read_field(tmp_path / "f.npz")
    done = run_command("merge", "f.npz", "-o", "out.npz", cwd=tmp_path)
    assert done.returncode == 2 and done.stderr.count("\n") == 1
    assert "f.npz: points_in_rows claims 46,116,860,184,273,879,040 bytes" in done.stderr


@pytest.mark.not_sanitized("the sanitizer runtime aborts when an address-space limit leaves it no memory")
def test_an_npz_that_expands_beyond_the_memory_limit_exits_2_naming_the_bytes(tmp_path):
    field = junction_field()
    field["points_in_rows"] = np.zeros((20_000_000, 5))  # 800 MB, a few hundred kB compressed
    np.savez_compressed(tmp_path / "f.npz", **field)
    done = run_python(
        f"""
        import resource, sys
        resource.setrlimit(resource.RLIMIT_AS, (600 * 2**20, 600 * 2**20))
        from crop_row_merge.cli import main
        sys.exit(main(["merge", {str(tmp_path / "f.npz")!r}, "-o", {str(tmp_path / "out.npz")!r}]))
        """
    )
    assert done.returncode == 2, done.stderr
    assert done.stderr == f"crop-row-merge: {tmp_path / 'f.npz'}: points_in_rows needs 800,000,000 bytes, which could not be allocated\n"


def something_else_answering():
    """A port where something that is no Dask scheduler answers every connection."""
    listener = socket.create_server(("127.0.0.1", 0))

    def answer():
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            with connection:
                connection.sendall(b"\xff" * 64 + b"HTTP/1.0 200 OK\r\n\r\nnot a scheduler")

    threading.Thread(target=answer, daemon=True).start()
    return listener.getsockname()[1], listener


def nothing_listening():
    with socket.create_server(("127.0.0.1", 0)) as listener:
        return listener.getsockname()[1], None  # the port, free again


@pytest.mark.parametrize("scheduler", [something_else_answering, nothing_listening])
def test_a_scheduler_address_that_is_no_scheduler_exits_2_in_one_line(tmp_path, scheduler):
    npz_field(tmp_path)
    port, listener = scheduler()
    try:
        done = run_command("batch", "f.npz", "-o", "out", "--scheduler", f"tcp://127.0.0.1:{port}", cwd=tmp_path)
    finally:
        if listener is not None:
            listener.close()
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.startswith(f"crop-row-merge: cannot reach a Dask scheduler at tcp://127.0.0.1:{port}: ")
    assert done.stderr.count("\n") == 1
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("refusals, connects", [(1, True), (2, True), (3, False)])
def test_a_handshake_answered_out_of_turn_is_asked_again(monkeypatch, refusals, connects):
    # Dask's client asserts that the scheduler's first answer starts its stream; a scheduler busy
    # registering other clients now and then answers otherwise.
    from crop_row_merge.batch import cluster

    calls = []

    class Answering:
        def __init__(self, address, timeout):
            calls.append(address)
            if len(calls) <= refusals:
                raise AssertionError

        def __enter__(self):
            return self

        def __exit__(self, *exception):
            return False

    monkeypatch.setattr(cluster, "Client", Answering)
    if connects:
        with cluster.scheduler_client("tcp://127.0.0.1:1") as client:
            assert isinstance(client, Answering)
    else:
        with pytest.raises(FieldError, match=r"^cannot reach a Dask scheduler at tcp://127.0.0.1:1: AssertionError"):
            with cluster.scheduler_client("tcp://127.0.0.1:1"):
                pass
    assert len(calls) == min(refusals + 1, cluster.HANDSHAKE_ATTEMPTS)


def test_more_workers_than_four_per_core_are_refused(tmp_path):
    npz_field(tmp_path)
    one_core = lambda: os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})  # noqa: E731
    done = run_command("batch", "f.npz", "-o", "out", "--workers", 5, cwd=tmp_path, preexec_fn=one_core)
    assert done.returncode == 2 and "--workers: workers must be from 1 to 4 (4 per core), not 5" in done.stderr
    assert not (tmp_path / "out").exists()


def test_dask_warnings_while_a_batch_starts_stay_off_the_terminal(tmp_path):
    npz_field(tmp_path)
    # Every scratch folder takes "surprisingly long" to make, as on a slow network file system.
    done = run_python(
        f"""
        import contextlib, os, sys, warnings
        import distributed.core

        @contextlib.contextmanager
        def always_slow(duration, message):
            yield
            warnings.warn(message.format(duration=9.0))

        distributed.core.warn_on_duration = always_slow
        os.chdir({str(tmp_path)!r})
        from crop_row_merge.cli import main
        sys.exit(main(["batch", "f.npz", "-o", "out", "--workers", "1"]))
        """
    )
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""


@pytest.fixture
def world_readable_folder():
    """A folder that a user of our own can reach (pytest's own lie in root's private folder)."""
    with tempfile.TemporaryDirectory() as folder:
        os.chmod(folder, 0o755)
        yield pathlib.Path(folder)


def as_another_user():
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)


@pytest.mark.skipif(os.getuid() != 0, reason="making a user of its own needs root")
@pytest.mark.parametrize(
    "prepare, field, message",
    [
        (lambda f: os.chmod(f / "f.npz", 0o000), "f.npz", "cannot read {}: permission denied"),
        (lambda f: os.chmod(f / "locked", 0o700), "locked/f.npz", "{}: permission denied"),
        (lambda f: os.chmod(f / "table" / "points_in_rows.parquet", 0o000), "table", "permission denied"),
    ],
    ids=["unreadable npz", "folder not enterable", "unreadable table"],
)
def test_permission_errors_say_so(world_readable_folder, prepare, field, message):
    folder = world_readable_folder
    np.savez(folder / "f.npz", **junction_field())
    (folder / "locked").mkdir(mode=0o755)
    np.savez(folder / "locked" / "f.npz", **junction_field())
    write_field(folder / "table", junction_field())
    for path in folder.rglob("*"):
        os.chmod(path, 0o755 if path.is_dir() else 0o644)
    prepare(folder)
    done = run_command("merge", folder / field, "-o", folder / "out.npz", preexec_fn=as_another_user)
    assert done.returncode == 2, done.stderr
    assert message.format(folder / field) in done.stderr and done.stderr.count("\n") == 1


# ---------------------------------------------------------------------------------------------
# Nothing from a file reaches the terminal raw.

HOSTILE = "\x1b]0;owned\x07\x1b[2J"


def test_control_characters_from_a_file_are_escaped_in_messages_and_the_summary(tmp_path, client):
    write_field(tmp_path / "field", junction_field(), format="csv")
    with open(tmp_path / "field" / "points_in_rows.csv", "a") as table:
        table.write(f"{HOSTILE}\n")
    hostile_name = tmp_path / f"plot{HOSTILE}"
    write_field(hostile_name, junction_field())
    (hostile_name / "row_information.parquet").unlink()

    done = run_command("merge", "field", "-o", "out.npz", cwd=tmp_path)
    assert done.returncode == 2
    assert "\\x1b]0;owned\\x07\\x1b[2J" in done.stderr and "\x1b" not in done.stderr and "\x07" not in done.stderr

    summary = merge_fields([tmp_path / "field", hostile_name], tmp_path / "out", client)
    assert summary["status"].tolist() == ["failed", "failed"]
    written = (tmp_path / "out" / "summary.csv").read_text()
    assert "\x1b" not in written and "\x07" not in written
    assert "plot\\x1b]0;owned\\x07\\x1b[2J" in written and "\\x1b]0;owned\\x07\\x1b[2J" in summary["message"][0]


# ---------------------------------------------------------------------------------------------
# Outputs are flushed before they take their name, and only a whole output is skipped.


def test_an_output_is_on_the_disk_before_its_name_and_its_name_before_the_call_returns(tmp_path, monkeypatch):
    events = []
    fsync, replace = os.fsync, os.replace
    monkeypatch.setattr(os, "fsync", lambda fd: events.append(("fsync", os.readlink(f"/proc/self/fd/{fd}"))) or fsync(fd))
    monkeypatch.setattr(os, "replace", lambda a, b: events.append(("replace", str(a), str(b))) or replace(a, b))
    output = tmp_path / "merged.parquet"
    merge_field(junction_field(), output)
    [(_, temporary, target)] = [event for event in events if event[0] == "replace"]
    assert target == str(output) and events == [("fsync", temporary), ("replace", temporary, target),
                                                ("fsync", str(tmp_path))]


def half(path):
    path.write_bytes(path.read_bytes()[: path.stat().st_size // 2])


def zeros(path):
    path.write_bytes(bytes(path.stat().st_size))


@pytest.mark.parametrize("damage", [half, zeros], ids=["truncated to half", "zeros of the same size"])
@pytest.mark.parametrize("format", ["parquet", "npz", "csv"])
def test_a_damaged_output_is_merged_again_and_a_whole_one_skipped(tmp_path, client, make_field, format, damage):
    fields = {name: make_field(2, 3, 40, seed=seed) for seed, name in enumerate(["north", "south"])}
    paths = [write_field(tmp_path / "fields" / f"{name}.npz", field) for name, field in fields.items()]
    out = tmp_path / "out"
    first = merge_fields(paths, out, client, format=format)
    damage(out / f"north.{format}")
    again = merge_fields(paths, out, client, format=format)
    assert again["status"].tolist() == ["ok", "skipped"]
    assert again["message"][0].startswith(f"merged again: north.{format} ")
    for name, field in fields.items():
        assert_bit_identical(read_output(out / f"{name}.{format}")[0], direct_merge(field))
    # The skipped field keeps what the run that merged it recorded.
    columns = ["points_in", "points_kept", "seconds", "output_bytes"]
    assert again.loc[1, columns].tolist() == first.loc[1, columns].tolist()
    assert pd.read_csv(out / "summary.csv").loc[1, columns].tolist() == first.loc[1, columns].tolist()


def test_an_output_the_summary_knows_nothing_of_is_merged_again(tmp_path, client):
    path = write_field(tmp_path / "north.npz", junction_field())
    out = tmp_path / "out"
    out.mkdir()
    merge_field(path, out / "north.parquet")  # by hand, not by a batch
    again = merge_fields([path], out, client)
    assert again["status"].tolist() == ["ok"]
    assert again["message"][0] == "merged again: north.parquet exists, but summary.csv does not record what was written to it"


# ---------------------------------------------------------------------------------------------
# The summary loses no row.


def test_the_summary_of_an_interrupted_batch_holds_the_fields_done(tmp_path, client, make_field):
    paths = [write_field(tmp_path / f"f{i}.npz", make_field(2, 3, 30, seed=i)) for i in range(6)]
    finished = []

    def interrupt_after_two(row):
        finished.append(row["field"])
        if len(finished) == 2:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        merge_fields(paths, tmp_path / "out", client, on_field_done=interrupt_after_two)
    written = pd.read_csv(tmp_path / "out" / "summary.csv")
    assert sorted(written["field"]) == sorted(finished) and set(written["status"]) == {"ok"}


def test_the_summary_on_disk_follows_the_batch_as_fields_finish(tmp_path, client, make_field, monkeypatch):
    # Rewritten at most once a second; here at every field, so that each finished field can be
    # looked for on disk as soon as the batch tells of it.
    monkeypatch.setattr("crop_row_merge.batch.summary.REWRITE_SECONDS", 0.0)
    paths = [write_field(tmp_path / f"f{i}.npz", make_field(2, 3, 30, seed=i)) for i in range(4)]
    on_disk = []

    def look(row):
        written = pd.read_csv(tmp_path / "out" / "summary.csv")
        on_disk.append(row["field"] in set(written["field"]))

    merge_fields(paths, tmp_path / "out", client, on_field_done=look)
    assert on_disk == [True] * 4


def test_batches_sharing_an_outdir_lose_no_row(tmp_path, client, make_field):
    names = [f"f{i:02d}" for i in range(9)]
    for seed, name in enumerate(names):
        write_field(tmp_path / f"{name}.npz", make_field(2, 3, 30, seed=seed))
    batches = [
        subprocess.Popen(
            [sys.executable, "-m", "crop_row_merge", "batch", *(f"{name}.npz" for name in part), "-o", "out",
             "--scheduler", client.scheduler.address],
            cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=child_env(NO_COLOR="1"),
        )
        for part in (names[:6], names[3:])
    ]
    for batch in batches:
        _, stderr = batch.communicate(timeout=120)
        assert batch.returncode == 0, stderr
    raw = (tmp_path / "out" / "summary.csv").read_bytes()
    assert b"\r" not in raw
    written = pd.read_csv(tmp_path / "out" / "summary.csv")
    assert sorted(written["field"]) == names
    assert set(written["status"]) <= {"ok", "skipped"} and written["points_kept"].notna().all()


def test_summaries_that_read_the_file_at_once_still_lose_no_row(tmp_path, monkeypatch):
    """Two batches' summaries read OUTDIR's rows at the same moment, which two batches above do
    only when their timing happens to meet: each waits at a barrier inside its read until the
    other has read too. Under the lock the second cannot read before the first has written, so
    the barrier gives up and neither row is lost; without it, the last write would drop the
    other batch's row."""
    from crop_row_merge.batch.summary import Summary

    out = tmp_path / "out"
    out.mkdir()
    summaries = [Summary(out, [name]) for name in ("north", "south")]
    summaries_read_at_once(monkeypatch)
    write_each(summaries)
    assert sorted(pd.read_csv(out / "summary.csv")["field"]) == ["north", "south"]


@pytest.mark.not_sanitized("the sanitizer runtime cannot write its reports under a file-size limit")
def test_a_summary_that_cannot_be_written_is_named(tmp_path, client):
    path = write_field(tmp_path / "north.npz", junction_field())
    done = run_python(
        f"""
        import os, resource, sys
        # Big enough for nothing the batch writes: only the summary is written here, the
        # output by a worker of the cluster, which has no such limit.
        resource.setrlimit(resource.RLIMIT_FSIZE, (40, 40))
        os.chdir({str(tmp_path)!r})
        from crop_row_merge.cli import main
        sys.exit(main(["batch", {str(path)!r}, "-o", "out", "--scheduler", {client.scheduler.address!r}]))
        """
    )
    assert done.returncode == 2
    assert done.stderr == f"crop-row-merge: cannot write {tmp_path / 'out' / 'summary.csv'}: File too large\n"
    assert_bit_identical(read_output(tmp_path / "out" / "north.parquet")[0], direct_merge(junction_field()))


# Names as users give them, that a terminal or a spreadsheet would act on, or that escape alike.
NAMES = ["a\x1b", "a\\x1b", "=cmd|' -C calc'!A0", "+SUM(1+1)", "@HYPERLINK(1)", "-1", "'quoted", "tab\tin", "Süd"]


def test_the_summary_keeps_each_field_by_its_own_name_and_no_cell_acts_on_a_spreadsheet(tmp_path, client):
    paths = [write_field(tmp_path / "fields" / f"{name}.npz", junction_field()) for name in NAMES]
    out = tmp_path / "out"
    first = merge_fields(paths, out, client)
    assert first["field"].tolist() == NAMES and set(first["status"]) == {"ok"}
    written = (out / "summary.csv").read_text()
    assert "\x1b" not in written and "\t" not in written
    cells = [line.split(",")[0] for line in written.splitlines()[1:]]
    assert cells[2:7] == ["'=cmd|' -C calc'!A0", "'+SUM(1+1)", "'@HYPERLINK(1)", "'-1", "''quoted"]
    # Read back as the fields' own names: every output is known, and whole.
    again = merge_fields(paths, out, client)
    assert again["field"].tolist() == NAMES and set(again["status"]) == {"skipped"}
    (out / "a\x1b.parquet").write_bytes(b"torn")
    third = merge_fields(paths, out, client)
    assert third["status"].tolist() == ["ok"] + ["skipped"] * (len(NAMES) - 1)
    assert third["message"][0].startswith("merged again: a\\x1b.parquet ")
    assert "\x1b" not in (out / "summary.csv").read_text()
    assert len(pd.read_csv(out / "summary.csv")) == len(NAMES)


@pytest.mark.parametrize("text", [*NAMES, "a\\\\b", "\\u200b", "\u200b", "line\nbreak", "cr\r", "", "plain"])
def test_a_summary_cell_reads_back_as_it_was(tmp_path, text):
    from crop_row_merge.batch.summary import Summary, summary_row

    summary = Summary(tmp_path, [text])
    summary.record(summary_row(text, "failed", message=f"={text}", warnings=f"@{text}"))
    summary.write()
    [row] = Summary(tmp_path, []).earlier.values()
    assert row["field"] == text
    assert (row["message"], row["warnings"]) == (printable(f"={text}"), printable(f"@{text}"))


def test_a_batch_whose_outdir_is_removed_fails_the_fields_left_and_says_the_summary_is_lost(tmp_path, client, make_field):
    paths = [write_field(tmp_path / f"f{i}.npz", make_field(2, 3, 30, seed=i)) for i in range(4)]
    out = tmp_path / "out"
    done = run_python(
        f"""
        import json, shutil, sys
        from crop_row_merge.batch import summary
        from crop_row_merge.cli import bar, main

        summary.REWRITE_SECONDS = 0.0  # the summary rewritten at every field
        seen = []

        def advance(self, row):
            seen.append([row["status"], row["message"]])
            if len(seen) == 1:
                shutil.rmtree({str(out)!r})

        bar.FieldBar.advance = advance
        code = main(["batch", *{list(map(str, paths))!r}, "-o", {str(out)!r}, "--scheduler", {client.scheduler.address!r}])
        print(json.dumps(seen))
        sys.exit(code)
        """
    )
    assert done.returncode == 2
    assert done.stderr == f"crop-row-merge: cannot write {out / 'summary.csv'}: {out}: No such file or directory\n"
    seen = json.loads(done.stdout)
    assert len(seen) == len(paths) and seen[0] == ["ok", ""]
    for status, message in seen[1:]:  # merged before the folder went, or failed since
        assert status == "ok" or ("cannot write" in message and "No such file or directory" in message), message
    assert not out.exists()


def test_a_batch_removes_the_temporary_files_that_no_live_process_holds(tmp_path, client):
    path = write_field(tmp_path / "north.npz", junction_field())
    out = tmp_path / "out"
    out.mkdir()
    abandoned = out / ".north.parquet.0123456789ab-0123456789ab.partial"  # a batch killed mid-write
    held = out / ".south.parquet.ba9876543210-ba9876543210.partial"  # a batch still writing
    own = out / ".notes.partial"  # the user's
    for file in (abandoned, held, own):
        file.write_bytes(b"x" * 100)
    with open(held, "rb") as holder:
        fcntl.flock(holder, fcntl.LOCK_EX)
        merge_fields([path], out, client)
        assert sorted(file.name for file in out.iterdir() if file.name.startswith(".")) == sorted([held.name, own.name])


def test_a_scheduler_that_dies_mid_batch_fails_the_fields_and_dask_stays_off_the_terminal(tmp_path):
    paths = [write_field(tmp_path / f"f{i}.npz", junction_field()) for i in range(3)]
    address_file = tmp_path / "scheduler.json"
    dask = pathlib.Path(sys.executable).with_name("dask")
    scheduler = subprocess.Popen([dask, "scheduler", "--scheduler-file", address_file, "--port", "0",
                                  "--no-dashboard"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while not address_file.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        address = json.loads(address_file.read_text())["address"]
        # No worker: the batch's fields wait on the scheduler until it dies.
        batch = subprocess.Popen([sys.executable, "-m", "crop_row_merge", "batch", *map(str, paths), "-o", "out",
                                  "--scheduler", address], cwd=tmp_path, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env=child_env(NO_COLOR="1"))
        while not (tmp_path / "out").exists() and batch.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(1)  # the fields handed to the scheduler
        scheduler.kill()
        stdout, stderr = batch.communicate(timeout=120)
    finally:
        scheduler.kill()
        scheduler.wait()
    assert (batch.returncode, stderr) == (1, "")
    assert stdout == "3 fields: 0 ok, 0 warned, 0 skipped, 3 failed; summary in out/summary.csv\n"
    assert set(pd.read_csv(tmp_path / "out" / "summary.csv")["status"]) == {"failed"}


# ---------------------------------------------------------------------------------------------
# Ctrl-C while the local cluster starts.


def processes_with(marker: str) -> list[int]:
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as environ:
                if marker.encode() in environ.read():
                    found.append(int(pid))
        except OSError:
            continue
    return found


# Ctrl-C once the first of the two worker processes exists (the cluster is starting: its workers
# take a second or more to import what they need and report to the scheduler), and once both do.
@pytest.mark.parametrize("processes", [2, 3], ids=["first worker", "both workers"])
def test_ctrl_c_while_the_local_cluster_starts_ends_in_one_line_and_leaves_no_process(tmp_path, make_field, processes):
    paths = [write_field(tmp_path / f"f{i}.npz", make_field(4, 5, 2000, seed=i)) for i in range(12)]
    marker = f"CROP_ROW_MERGE_TEST_{os.getpid()}_{processes}"
    parent, child = open_terminal(80)
    process = subprocess.Popen(
        [sys.executable, "-m", "crop_row_merge", "batch", *map(str, paths), "-o", str(tmp_path / "out"),
         "--workers", "2"],
        stdin=child, stdout=child, stderr=child, env=child_env(**{marker: "1"}), start_new_session=True,
        # The terminal becomes the batch's own, as a shell's is: Ctrl-C there reaches its processes.
        preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0),
    )
    os.close(child)
    deadline = time.monotonic() + 60
    while len(processes_with(marker)) < processes and time.monotonic() < deadline:
        time.sleep(0.02)
    os.write(parent, b"\x03")
    shown = read_until_closed(parent, process)
    os.close(parent)
    assert process.wait(timeout=60) == 130, shown
    assert "Traceback" not in shown and shown.rstrip().endswith("crop-row-merge: interrupted"), shown
    deadline = time.monotonic() + 20
    while processes_with(marker) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert processes_with(marker) == []
