"""Points alone as a field, as a team has them: labelled points (text keys, their own column names
and types) built into their field on the fly by merge, batch, merge_field, merge_fields and
merge_points with connect's options, and a field that connect wrote keeping the team's names, so
that it merges with their mapping or without."""

from __future__ import annotations

import json
import re

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.csv
import pyarrow.parquet
import pytest

from crop_row_merge import build_field, merge_field, merge_fields, merge_points, merge_tables
from package_support import assert_bit_identical, run_command

OWN = {"row_key_1": "line", "row_key_2": "segment", "x": "easting", "y": "northing"}
MAPPING = [f"--column={documented}={own}" for documented, own in OWN.items()]
UTM = np.array([500_000.0, 5_700_000.0])


@pytest.fixture(scope="module")
def points(make_field):
    """A team's points: text keys, UTM coordinates, an id and a label, in an order of their own;
    every other crop row of a line 0.3 to the side."""
    arrays = make_field(4, 5, 80, stagger=0.3, seed=11)
    table = arrays["points_in_rows"]
    return pd.DataFrame({
        "plant": np.arange(len(table), dtype=np.int64) * 3,
        "northing": table[:, 3] + UTM[1],
        "segment": [f"S{int(key)}" for key in table[:, 1]],
        "easting": table[:, 2] + UTM[0],
        "line": [f"L{int(key):02d}" for key in table[:, 0]],
        "label": [f"plant {i}" for i in range(len(table))],
    })


def expected_rows(points, **limits):
    """The rows of the points that the merge of the field built from them keeps, in its order."""
    field = build_field(points, columns=OWN, **limits)
    return merge_tables(*(field.tables[table].value for table in field), columns=OWN)["source_row"].to_numpy()


def test_connect_keeps_the_teams_names_and_the_field_merges_with_their_mapping_or_without(tmp_path, points):
    pyarrow.parquet.write_table(pa.Table.from_pandas(points, preserve_index=False), tmp_path / "points.parquet")
    given = pyarrow.parquet.read_table(tmp_path / "points.parquet")
    done = run_command("connect", "points.parquet", "-o", "field", "--max-offset", 0.5, *MAPPING, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "neighbour pairs: 16\ncrop rows without a neighbour: 0\n" in done.stdout
    assert pyarrow.parquet.read_table(tmp_path / "field" / "points_in_rows.parquet").equals(given)
    assert json.loads((tmp_path / "field" / "columns.json").read_text()) == OWN
    connected = pyarrow.parquet.read_table(tmp_path / "field" / "connected_crop_rows.parquet")
    assert connected.schema.field("neighbour_0_key_1").type == pa.string()

    kept = expected_rows(points, max_offset=0.5)
    for mapping in (MAPPING, []):
        merged = run_command("merge", "field", "-o", "merged.parquet", *mapping, cwd=tmp_path)
        assert merged.returncode == 0, merged.stderr
        assert pyarrow.parquet.read_table(tmp_path / "merged.parquet").equals(given.take(kept))


def test_merge_and_batch_take_points_alone_with_connects_options(tmp_path, points):
    pyarrow.parquet.write_table(pa.Table.from_pandas(points, preserve_index=False), tmp_path / "north.parquet")
    kept = expected_rows(points, max_offset=0.5)
    given = pyarrow.parquet.read_table(tmp_path / "north.parquet")

    done = run_command("merge", "north.parquet", "-o", "merged.parquet", "--max-offset", 0.5, *MAPPING, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert re.fullmatch(
        "north.parquet: built from its points: neighbour pairs: 16; crop rows without a neighbour: 0\n"
        f"north.parquet: 1,600 points in, {len(kept):,} kept; junctions: both kept up to [0-9.]+, lost up to [0-9.]+; "
        "wrote merged.parquet\n",
        done.stdout,
    )
    assert pyarrow.parquet.read_table(tmp_path / "merged.parquet").equals(given.take(kept))

    # The defaults' offset keeps the rows set aside apart: fewer junctions, more points kept.
    assert run_command("merge", "north.parquet", "-o", "default.parquet", *MAPPING, cwd=tmp_path).returncode == 0
    assert pyarrow.parquet.read_metadata(tmp_path / "default.parquet").num_rows > len(kept)

    # A batch builds the field of each points table on its worker, named as the table.
    pyarrow.csv.write_csv(given, tmp_path / "south.csv")
    summary = merge_fields([tmp_path / "north.parquet", tmp_path / "south.csv"], tmp_path / "out", workers=1,
                           max_offset=0.5, columns=OWN)
    assert summary["field"].tolist() == ["north", "south"] and summary["status"].tolist() == ["ok", "ok"]
    for name, table in [("north", given), ("south", pyarrow.csv.read_csv(tmp_path / "south.csv"))]:
        assert pyarrow.parquet.read_table(tmp_path / "out" / f"{name}.parquet").equals(table.take(kept))
    assert_bit_identical(merge_field(tmp_path / "north.parquet", max_offset=0.5, columns=OWN),
                         merge_field(build_field(points, columns=OWN, max_offset=0.5)))


def test_merge_points_returns_the_survivors_with_every_own_column_then_record_and_source_row(tmp_path, points):
    survivors = merge_points(points, columns=OWN, max_offset=0.5)
    kept = expected_rows(points, max_offset=0.5)
    assert list(survivors.columns) == [*points.columns, "record", "source_row"]
    assert np.array_equal(survivors["source_row"].to_numpy(), kept)
    assert survivors[list(points.columns)].equals(points.iloc[kept].reset_index(drop=True))
    assert survivors["record"].is_monotonic_increasing

    pyarrow.parquet.write_table(pa.Table.from_pandas(points, preserve_index=False), tmp_path / "points.parquet")
    from_file = merge_points(tmp_path / "points.parquet", columns=OWN, max_offset=0.5)
    assert from_file.equals(survivors)
    with pytest.raises(ValueError, match="max_offset must be a distance of 0 or more"):
        merge_points(points, columns=OWN, max_offset=-1)
