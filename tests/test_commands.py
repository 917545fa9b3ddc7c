"""Every command's refusals and failures, as one table: the exit code, the one line that says what
is wrong, no traceback, nothing on standard output and the folder as it was; the extra each
command names when it is missing; and names from files and paths escaped in every command's
output, so that they can neither retitle nor clear the user's terminal."""

from __future__ import annotations

import json

import numpy as np
import pyarrow as pa
import pyarrow.parquet
import pytest

from crop_row_merge import write_field
from object_store import closed_endpoint, put_field, silent_endpoint
from package_support import run_command
from support import junction_field, run_python

POINT_COLUMNS = ["row_key_1", "row_key_2", "x", "y"]


def npz(tmp_path, name="f.npz", **changes):
    write_field(tmp_path / name, {**junction_field(), **changes})


def folder_at(name):
    def make(tmp_path):
        npz(tmp_path)
        (tmp_path / name).mkdir()
    return make


def failing_npz(tmp_path):
    npz(tmp_path, row_information=junction_field()["row_information"][:1])


def points_parquet(tmp_path):
    pyarrow.parquet.write_table(pa.table({name: np.zeros(2) for name in POINT_COLUMNS}), tmp_path / "p.parquet")


def text_keys_parquet(tmp_path):
    columns = {"row_key_1": ["L1", "L1"], "row_key_2": ["S1", "S1"], "x": [0.0, 1.0], "y": [0.0, 0.0]}
    pyarrow.parquet.write_table(pa.table(columns), tmp_path / "p.parquet")


def geo_parquet(tmp_path, geometries=("POINT (0 0)", "POINT (1 0)"), primary="geometry"):
    """Points keyed (1, 1) as GeoParquet: a column of WKB per name, the first primary."""
    import shapely

    columns = {"row_key_1": [1, 1], "row_key_2": [1, 1]}
    names = ["geometry"] if isinstance(geometries[0], str) else ["geometry", "other"]
    rows = [geometries] if isinstance(geometries[0], str) else geometries
    for name, values in zip(names, rows):
        columns[name] = pa.array(shapely.to_wkb(shapely.from_wkt(list(values))))
    described = {name: {"encoding": "WKB", "geometry_types": []} for name in names}
    metadata = {"version": "1.1.0", "columns": described, **({"primary_column": primary} if primary else {})}
    table = pa.table(columns).replace_schema_metadata({b"geo": json.dumps(metadata).encode()})
    pyarrow.parquet.write_table(table, tmp_path / "p.parquet")


def gpkg_in_utm(tmp_path):
    import geopandas

    frame = geopandas.GeoDataFrame({"row_key_1": [1, 1], "row_key_2": [1, 1]},
                                   geometry=geopandas.points_from_xy([500_000, 500_001], [5e6, 5e6]), crs="EPSG:32632")
    frame.to_file(tmp_path / "p.gpkg")


def in_store(tmp_path):
    put_field("commands/f.npz")


def folder_in_store(tmp_path):
    write_field("s3://crops/commands/g", junction_field(), format="csv")


def with_env(prepare, **env):
    """`prepare`, with the command run in an environment changed so (a value that is a function is
    called when the test runs; None removes a variable)."""
    def prepared(tmp_path):
        prepare(tmp_path)
    prepared.env = env
    return prepared


NO_CREDENTIALS = {"AWS_ACCESS_KEY_ID": None, "AWS_SECRET_ACCESS_KEY": None, "AWS_CONFIG_FILE": "/dev/null",
                  "AWS_SHARED_CREDENTIALS_FILE": "/dev/null", "AWS_EC2_METADATA_DISABLED": "true"}
STORED = "s3://crops/commands/f.npz"

MERGE_FAILED = (
    "crop-row-merge: the merge failed: record 0 (row 0 of connected_crop_rows): neighbour slot 0 names row "
    "(2, 1), which row_information does not have (its columns 0 and 4, compared exactly) "
    "(called `Option::unwrap()` on a `None` value)\n"
)


@pytest.mark.parametrize(
    "prepare, arguments, code, message",
    [
        (failing_npz, ["merge", "f.npz", "-o", "m.parquet"], 1, MERGE_FAILED),
        (lambda t: (t / "f.npz").write_bytes(b"junk"), ["merge", "f.npz", "-o", "m.npz"], 2,
         "crop-row-merge: f.npz is not an .npz file: it is no zip archive of arrays\n"),
        (lambda t: None, ["merge", "nothing", "-o", "m.npz"], 2, "crop-row-merge: nothing does not exist\n"),
        (npz, ["merge", "f.npz", "-o", "m.txt"], 2,
         "crop-row-merge: m.txt: the output's name must end in .parquet, .npz, .csv or .gpkg\n"),
        (npz, ["merge", "f.npz", "-o", "no/m.npz"], 2, "crop-row-merge: no/m.npz: there is no folder no\n"),
        (lambda t: None, ["connect", "nothing.parquet", "-o", "f"], 2, "nothing.parquet does not exist"),
        (lambda t: (t / "p.parquet").write_bytes(b"junk"), ["connect", "p.parquet", "-o", "f"], 2,
         "cannot read p.parquet"),
        (lambda t: np.savez(t / "p.npz", other=np.zeros(2)), ["connect", "p.npz", "-o", "f"], 2,
         "crop-row-merge: p.npz lacks points_in_rows; it holds other\n"),
        (points_parquet, ["connect", "p.parquet", "-o", "f", "--column", "x=east"], 2,
         "no table has the column mapped by x=east; points_in_rows has"),
        (lambda t: None, ["connect", "p.parquet", "-o", "f", "--column", "x"], 2,
         "argument --column: expected NAME=THEIRS, such as x=easting, not 'x'"),
        (points_parquet, ["connect", "p.parquet", "-o", "f", "--max-angle", "120"], 2,
         "max_angle must be between 0 and 90"),
        (lambda t: np.savez(t / "p.npz", points_in_rows=np.zeros((2, 4))), ["connect", "p.npz", "-o", "p.npz"], 2,
         "the output p.npz would replace p.npz, an input; choose another output"),
        (lambda t: write_field(t / "f", junction_field()), ["connect", "f", "-o", "f"], 2,
         "the output f/connected_crop_rows.parquet would replace f/connected_crop_rows.parquet, an input"),
        (lambda t: (t / "p.txt").write_text("x"), ["connect", "p.txt", "-o", "f"], 2, "neither a points table"),
        (text_keys_parquet, ["connect", "p.parquet", "-o", "f.npz"], 2,
         "f.npz: an .npz field holds float64 arrays, which cannot hold this field's keys exactly"),
        (points_parquet, ["merge", "p.parquet", "-o", "m.parquet", "--max-gap", "inf"], 2,
         "crop-row-merge: max_gap must be a finite distance of 0 or more, not inf\n"),
        (lambda t: None, ["plot", "nothing.npz", "-o", "p.png"], 2, "nothing.npz does not exist"),
        (npz, ["plot", "f.npz", "-o", "p.svg"], 2, "must end in .png"),
        (npz, ["plot", "f.npz", "-o", "no/p.png"], 2, "no folder no"),
        (npz, ["plot", "f.npz", "-o", "p.png", "--tolerance", "nan"], 2, "tolerance must not be NaN"),
        (failing_npz, ["plot", "f.npz", "-o", "p.png"], 1, MERGE_FAILED),
        (folder_at("m.parquet"), ["merge", "f.npz", "-o", "m.parquet"], 2,
         "crop-row-merge: cannot write m.parquet: Is a directory\n"),
        (folder_at("p.png"), ["plot", "f.npz", "-o", "p.png"], 2, "crop-row-merge: cannot write p.png: Is a directory\n"),
        (folder_at("c.npz"), ["connect", "f.npz", "-o", "c.npz"], 2,
         "crop-row-merge: cannot write c.npz: Is a directory\n"),
        (npz, ["plot", "f.npz", "-o", "p.png", "--max-lost", "nan"], 2,
         "argument --max-lost: the limit must be a length from 0 up, not nan"),
        (npz, ["merge", "f.npz", "-o", "m.npz", "--max-lost", "-1"], 2,
         "argument --max-lost: the limit must be a length from 0 up, not -1"),
        (lambda t: None, ["junctions", "nothing.npz", "-o", "j.csv"], 2, "crop-row-merge: nothing.npz does not exist\n"),
        (npz, ["junctions", "f.npz", "-o", "j.txt"], 2,
         "crop-row-merge: j.txt: the report's name must end in .csv or .parquet\n"),
        (npz, ["junctions", "f.npz", "-o", "no/j.csv"], 2, "crop-row-merge: no/j.csv: there is no folder no\n"),
        (lambda t: write_field(t / "f", junction_field(), format="csv"),
         ["junctions", "f", "-o", "f/points_in_rows.csv"], 2,
         "the output f/points_in_rows.csv would replace f/points_in_rows.csv, an input"),
        (failing_npz, ["junctions", "f.npz", "-o", "j.csv"], 1, MERGE_FAILED),
        (folder_at("j.csv"), ["junctions", "f.npz", "-o", "j.csv"], 2,
         "crop-row-merge: cannot write j.csv: Is a directory\n"),
        (lambda t: geo_parquet(t, ("POINT (0 0)", "LINESTRING (0 0, 1 1)")), ["merge", "p.parquet", "-o", "m.parquet"],
         2, "crop-row-merge: p.parquet: geometry column 'geometry' holds 1 LineStrings beside 1 points; only points "
         "are read\n"),
        (lambda t: geo_parquet(t, (("POINT (0 0)", "POINT (1 0)"),) * 2, primary=None),
         ["connect", "p.parquet", "-o", "f"], 2,
         "crop-row-merge: p.parquet has 2 geometry columns, 'geometry', 'other', and none is chosen: choose one with "
         "--column geometry=NAME (columns={'geometry': NAME} in Python)\n"),
        (lambda t: (t / "p.geojson").write_text('{"type": "Feature", "properties": {"row_key_1": 1, "row_key_2": 1}, '
                                                '"geometry": {"type": "Point", "coordinates": [9, 45]}}'),
         ["merge", "p.geojson", "-o", "m.parquet"], 2,
         "crop-row-merge: p.geojson is no GeoJSON FeatureCollection; a field's points are the features of one\n"),
        (points_parquet, ["merge", "p.parquet", "-o", "m.parquet", "--crs", "EPSG:999999"], 2,
         "crop-row-merge: the CRS given: the CRS 'EPSG:999999' cannot be read"),
        (gpkg_in_utm, ["connect", "p.gpkg", "-o", "f", "--crs", "EPSG:4326"], 2,
         "crop-row-merge: p.gpkg: the CRS given, EPSG:4326, contradicts the points' own, EPSG:32632; leave it out, or "
         "reproject the points first\n"),
        (npz, ["merge", "foo://bucket/f.npz", "-o", "m.parquet"], 2,
         "crop-row-merge: foo://bucket/f.npz: no store has the scheme foo://; a field is a local path or a URL such as "
         "s3://bucket/key\n"),
        (lambda t: None, ["merge", "s3://no-such-bucket/f.npz", "-o", "m.parquet"], 2,
         "crop-row-merge: s3://no-such-bucket/f.npz does not exist: there is no bucket no-such-bucket\n"),
        (in_store, ["merge", STORED, "-o", "s3://no-such-bucket/m.parquet"], 2,
         "crop-row-merge: s3://no-such-bucket/m.parquet: there is no bucket no-such-bucket\n"),
        (lambda t: None, ["merge", "s3://crops/commands/nothing", "-o", "m.parquet"], 2,
         "crop-row-merge: s3://crops/commands/nothing does not exist\n"),
        (in_store, ["merge", STORED, "-o", STORED], 2,
         f"crop-row-merge: the output {STORED} would replace {STORED}, an input; choose another output\n"),
        (folder_in_store, ["junctions", "s3://crops/commands/g/", "-o", "s3a://crops/commands/g/points_in_rows.csv"],
         2, "crop-row-merge: the output s3://crops/commands/g/points_in_rows.csv would replace "
         "s3://crops/commands/g/points_in_rows.csv, an input; choose another output\n"),
        (with_env(in_store, AWS_ACCESS_KEY_ID="AKIAUNKNOWN", AWS_SECRET_ACCESS_KEY="wrong"),
         ["merge", STORED, "-o", "m.parquet"], 2,
         f"crop-row-merge: cannot read {STORED}: access denied (Forbidden): check the credentials and what they "
         "may reach\n"),
        (with_env(in_store, **NO_CREDENTIALS), ["connect", STORED, "-o", "f"], 2,
         f"crop-row-merge: cannot read {STORED}: Unable to locate credentials: set AWS_ACCESS_KEY_ID and "
         "AWS_SECRET_ACCESS_KEY, or a profile, on this machine\n"),
        (with_env(in_store, AWS_ENDPOINT_URL=silent_endpoint), ["merge", STORED, "-o", "m.parquet"], 2,
         f"crop-row-merge: cannot read {STORED}: its store did not answer within 10 seconds (check the endpoint, "
         "AWS_ENDPOINT_URL for S3)\n"),
        (with_env(in_store, AWS_ENDPOINT_URL=closed_endpoint), ["plot", STORED, "-o", "p.png"], 2,
         f"crop-row-merge: cannot read {STORED}: Could not connect to the endpoint URL"),
        (npz, ["batch", "f.npz", "-o", "s3://no-such-bucket/out"], 2,
         "crop-row-merge: s3://no-such-bucket/out: there is no bucket no-such-bucket\n"),
        (npz, ["batch", "s3://crops/commands/none-*", "-o", "out"], 2,
         "crop-row-merge: nothing in its store matches s3://crops/commands/none-*\n"),
    ],
    ids=[
        "merge: the merge fails", "merge: unreadable", "merge: missing", "merge: unknown suffix",
        "merge: no folder", "connect: missing", "connect: unreadable", "connect: no points",
        "connect: unknown column", "connect: bad mapping", "connect: wide angle", "connect: over its input",
        "connect: over its own folder", "connect: unknown kind", "connect: text keys to .npz",
        "merge: points with an infinite gap", "plot: missing", "plot: not png",
        "plot: no folder", "plot: NaN tolerance", "plot: the merge fails", "merge: a folder at the output",
        "plot: a folder at the output", "connect: a folder at the output", "plot: NaN limit", "merge: negative limit",
        "junctions: missing", "junctions: unknown suffix", "junctions: no folder", "junctions: over its input",
        "junctions: the merge fails", "junctions: a folder at the output", "merge: mixed geometry types",
        "connect: two geometry columns, none chosen", "merge: a GeoJSON Feature alone", "merge: an unreadable CRS",
        "connect: a CRS against the file's own", "merge: unknown scheme",
        "merge: no bucket", "merge: no output bucket", "merge: nothing at a prefix", "merge: over its input in a store",
        "junctions: over its input in a store, spelled otherwise",
        "merge: credentials refused", "connect: no credentials", "merge: an endpoint that does not answer",
        "plot: nothing at the endpoint", "batch: no outdir bucket", "batch: a wildcard that matches nothing",
    ],
)
def test_a_command_that_cannot_do_its_work_says_why_in_one_line_and_writes_nothing(tmp_path, store, prepare,
                                                                                     arguments, code, message):
    prepare(tmp_path)
    before, entries = files_under(tmp_path), sorted(tmp_path.rglob("*"))
    env = {name: value() if callable(value) else value for name, value in getattr(prepare, "env", {}).items()}
    done = run_command(*arguments, cwd=tmp_path, env=env)
    assert done.returncode == code
    if message.endswith("\n"):
        assert done.stderr == message  # the whole of it: the module's own report is not printed
    else:
        assert message in done.stderr and "Traceback" not in done.stderr
    assert done.stdout == ""
    assert files_under(tmp_path) == before
    assert sorted(tmp_path.rglob("*")) == entries  # nor a folder, one named after a URL among them


def files_under(folder):
    return {path.relative_to(folder): path.read_bytes() for path in folder.rglob("*") if path.is_file()}


BLOCK = "import sys\nfor name in {names!r}:\n    sys.modules[name] = None  # as if not installed\n"


@pytest.mark.parametrize(
    "blocked, arguments, extra",
    [
        (["pyarrow"], ["merge", "f.npz", "-o", "merged.parquet"], "io"),
        (["pyarrow"], ["merge", "folder", "-o", "merged.npz"], "io"),
        (["distributed"], ["batch", "f.npz", "-o", "out"], "batch"),
        (["matplotlib"], ["plot", "f.npz", "-o", "p.png"], "plot"),
        (["scipy"], ["connect", "f.npz", "-o", "built.npz"], "io"),
        (["pandas"], ["junctions", "f.npz", "-o", "j.csv"], "io"),
        (["fsspec"], ["merge", "s3://bucket/f.npz", "-o", "merged.npz"], "cloud"),
        (["s3fs"], ["merge", "f.npz", "-o", "s3://bucket/merged.npz"], "cloud"),
    ],
    ids=["parquet output", "parquet input", "batch", "plot", "connect", "junctions", "a URL", "an S3 URL"],
)
def test_a_missing_extra_is_named(tmp_path, blocked, arguments, extra):
    npz(tmp_path)
    write_field(tmp_path / "folder", junction_field())
    done = run_python(
        BLOCK.format(names=blocked)
        + f"import os\nos.chdir({str(tmp_path)!r})\n"
        + f"from crop_row_merge.cli import main\nsys.exit(main({arguments!r}))\n"
    )
    assert done.returncode == 2, done.stderr
    assert f"which is not installed; it comes with the '{extra}' extra: pip install 'crop-row-merge[{extra}]'" in (
        done.stderr
    )
    assert "Traceback" not in done.stderr


HOSTILE = "f\x1b]0;pwned\x07\x1b[2J"


@pytest.mark.parametrize(
    "arguments, shown",
    [
        (["merge", HOSTILE, "-o", "m.npz"], "stdout"),
        (["merge", HOSTILE, "-o", f"{HOSTILE}x/m.npz"], "stderr"),
        (["batch", HOSTILE, "-o", f"{HOSTILE}out", "--workers", "1"], "stdout"),
        (["connect", HOSTILE, "-o", "built"], "stdout"),
        (["connect", HOSTILE, "-o", HOSTILE], "stderr"),
        (["plot", HOSTILE, "-o", "p.png"], "stdout"),
        (["plot", HOSTILE, "-o", f"{HOSTILE}.svg"], "stderr"),
        (["merge", HOSTILE, "-o", "m.npz", HOSTILE], "stderr"),
        (["junctions", HOSTILE, "-o", "j.csv"], "stdout"),
        (["junctions", HOSTILE, "-o", f"{HOSTILE}.txt"], "stderr"),
    ],
    ids=["merge", "merge refused", "batch", "connect", "connect refused", "plot", "plot refused", "unknown argument",
         "junctions", "junctions refused"],
)
def test_names_from_paths_reach_the_terminal_escaped(tmp_path, arguments, shown):
    write_field(tmp_path / HOSTILE, junction_field())
    done = run_command(*arguments, cwd=tmp_path)
    said = getattr(done, shown)
    assert "\x1b" not in done.stdout + done.stderr and "\x07" not in done.stdout + done.stderr
    assert r"f\x1b]0;pwned\x07\x1b[2J" in said, said
