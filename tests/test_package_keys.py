"""Crop-row keys of any kind through the package: texts, categories, integers of any width and sign,
floats; each distinct key one code that the module compares exactly, the same in all three tables,
so that no plant is lost or kept twice, and every output carries the keys as they came. Keys the
module compares exactly as they are reach it as they are."""

from __future__ import annotations

import math
import re
import warnings

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet
import pytest

import crop_row_merge
from crop_row_merge import Field, FieldError, FieldWarning, MergeError, merge_field, merge_tables, write_field
from package_support import assert_bit_identical, direct_merge, run_command

DOCUMENTED = crop_row_merge.DOCUMENTED_COLUMNS
BIG = 2**62  # integers from here on collapse as float64


def text_keys(values, prefix):
    return pd.Series([None if math.isnan(v) else f"{prefix}{int(v):02d}" for v in values], dtype=object)


def integer_keys(shift, sign=1, dtype="Int64"):
    def keys(values, _):
        return pd.Series([pd.NA if math.isnan(v) else shift + sign * int(v) for v in values], dtype=dtype)
    return keys


def float_keys(shift):
    def keys(values, _):
        return pd.Series(np.asarray(values) * -1.0 + shift)
    return keys


def categories(values, prefix):
    return text_keys(values, prefix).astype("category")


def plain_floats(values, _):
    return pd.Series(np.asarray(values, dtype=np.float64))


# How each kind of key is made from the sample's own keys (1, 2, 3, ..., NaN in an empty slot),
# for the points and for the other two tables, and whether the module takes them as they are.
KINDS = {
    "text": (text_keys, text_keys, False),
    "categories of the points, text elsewhere": (categories, text_keys, False),
    "int64 beyond 2**53": (integer_keys(BIG), integer_keys(BIG), False),
    "uint64 near 2**64": (integer_keys(2**64 - 1, -1, "UInt64"), integer_keys(2**64 - 1, -1, "UInt64"), False),
    "negative int64": (integer_keys(0, -1), integer_keys(0, -1), False),
    "negative floats": (float_keys(0.0), float_keys(0.0), False),
    "int8 points, float64 elsewhere": (integer_keys(0, 1, "int8"), plain_floats, True),
}


def tables_of_kind(arrays, points_keys, other_keys):
    """The sample's three tables as DataFrames under the documented names, their keys made anew."""
    frames = {}
    for table, matrix in arrays.items():
        names = [*DOCUMENTED[table], *(f"column_{i}" for i in range(len(DOCUMENTED[table]), matrix.shape[1]))]
        frame = pd.DataFrame(matrix, columns=names)
        make = points_keys if table == "points_in_rows" else other_keys
        for name in names:
            if "key_" in name:
                frame[name] = make(matrix[:, names.index(name)], "L" if name.endswith("key_1") else "S")
        frames[table] = frame
    return frames


@pytest.fixture(scope="module")
def sample(make_field):
    """A small field whose keys the module takes as they are, and the points that its merge keeps."""
    arrays = make_field(3, 4, 50, seed=7)
    kept = merge_tables(**arrays)["source_row"].to_numpy()
    return arrays, kept


@pytest.mark.parametrize("points_keys, other_keys, as_they_are", KINDS.values(), ids=KINDS.keys())
def test_keys_of_any_kind_merge_as_the_sample_and_come_back_as_they_were(tmp_path, sample, points_keys, other_keys,
                                                                          as_they_are):
    arrays, kept = sample
    frames = tables_of_kind(arrays, points_keys, other_keys)
    points = frames["points_in_rows"]
    field = Field(**frames)
    assert (field.key_codes is None) == as_they_are
    with warnings.catch_warnings():
        warnings.simplefilter("error", FieldWarning)
        merged = merge_tables(**frames)
    # The same plants kept, none lost, none twice, each with its keys and their types as they came.
    assert np.array_equal(merged["source_row"].to_numpy(), kept)
    assert merged.drop(columns=["record", "source_row"]).equals(points.iloc[kept].reset_index(drop=True))

    folder = tmp_path / "field"
    folder.mkdir()
    for table, frame in frames.items():
        pyarrow.parquet.write_table(pa.Table.from_pandas(frame, preserve_index=False), folder / f"{table}.parquet")
    done = run_command("merge", folder, "-o", tmp_path / "merged.parquet", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    written = pyarrow.parquet.read_table(tmp_path / "merged.parquet")
    given = pyarrow.parquet.read_table(folder / "points_in_rows.parquet")
    assert written.schema == given.schema and written.equals(given.take(kept))


def test_keys_the_module_compares_exactly_reach_it_as_they_are(sample):
    arrays, _ = sample
    field = Field(**arrays)
    assert field.key_codes is None
    for table in arrays:
        assert field[table] is arrays[table]  # the very arrays: bit for bit, not even copied
    assert_bit_identical(merge_field(arrays), direct_merge(arrays))


def coded_sample(sample):
    arrays, _ = sample
    return tables_of_kind(arrays, text_keys, text_keys)


def test_a_fields_arrays_hold_codes_in_key_order_the_same_in_every_table(sample):
    frames = coded_sample(sample)
    field = Field(**frames)
    codes = field.key_codes
    assert codes.values == (["L01", "L02", "L03"], ["S01", "S02", "S03", "S04"])
    for table, frame in frames.items():
        for place, name in enumerate(DOCUMENTED[table]):
            if "key_" in name:
                index = 0 if name.endswith("key_1") else 1
                assert [codes.key(index, code) for code in field[table][:, place]] == frame[name].tolist()
    assert np.isnan(field["connected_crop_rows"][:, 7:]).all()  # empty slots stay NaN: they end the list


def test_an_npz_output_holds_the_codes_and_the_key_of_each_code(tmp_path, sample):
    frames = coded_sample(sample)
    returned = merge_field(frames, tmp_path / "merged.npz")
    with np.load(tmp_path / "merged.npz") as stored:
        assert stored.files == ["merged_points", "row_key_1_values", "row_key_2_values"]
        merged, first, second = stored["merged_points"], stored["row_key_1_values"], stored["row_key_2_values"]
    assert_bit_identical(merged, returned)
    names = [f"{a}/{b}" for a, b in zip(first[merged[:, 0].astype(int)], second[merged[:, 1].astype(int)])]
    _, kept = sample
    points = frames["points_in_rows"]
    assert names == (points["row_key_1"] + "/" + points["row_key_2"]).iloc[kept].tolist()
    write_field(tmp_path / "field", frames)
    done = run_command("merge", "field", "-o", "command.npz", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stderr == (
        "crop-row-merge: command.npz holds the crop rows' keys as codes, numbered in the order of the keys; its "
        "arrays row_key_1_values and row_key_2_values hold the key of each code\n"
    )


def test_a_field_whose_keys_float64_cannot_hold_is_refused_as_npz_and_written_as_tables(tmp_path, sample):
    frames = coded_sample(sample)
    with pytest.raises(FieldError, match=r"field.npz: an .npz field holds float64 arrays, which cannot hold this "
                                         r"field's keys exactly"):
        write_field(tmp_path / "field.npz", frames)
    assert not (tmp_path / "field.npz").exists()
    back = crop_row_merge.read_field(write_field(tmp_path / "field", frames, format="csv"))
    for table in frames:
        assert_bit_identical(back[table], Field(**frames)[table])
    assert back.tables["connected_crop_rows"].frame()["row_key_1"].tolist() == frames["connected_crop_rows"][
        "row_key_1"].tolist()

    # Negative keys need codes, but float64 holds them: the .npz field holds them as they came.
    negative = tables_of_kind(sample[0], float_keys(0.0), float_keys(0.0))
    with np.load(write_field(tmp_path / "negative.npz", negative)) as stored:
        for table, frame in negative.items():
            assert_bit_identical(stored[table], frame.to_numpy(dtype=np.float64))


def test_failures_and_warnings_name_crop_rows_by_their_own_keys(sample):
    frames = coded_sample(sample)
    information = frames["row_information"]
    frames["row_information"] = information[(information["row_key_1"] != "L02") | (information["row_key_2"] != "S03")]
    with pytest.raises(MergeError, match=re.escape("neighbour slot 1 names row ('L02', 'S03'), which row_information "
                                                   "does not have")):
        merge_field(frames)

    frames = coded_sample(sample)
    frames["row_information"].loc[0, ["point_2_x", "point_2_y"]] = [1e6, 1e6]
    with pytest.warns(FieldWarning) as caught:
        merge_field(frames)
    placeholder, lost = (str(warning.message) for warning in caught)
    assert "the first, crop row ('L01', 'S01'), has (1000000, 1000000)" in placeholder
    assert "the worst, record 0 (crop row ('L01', 'S01')) with its neighbour in slot 0 (crop row ('L01', 'S02'))" in lost


def test_float_keys_that_are_not_whole_numbers_are_truncated_as_the_module_does_and_warned_of(sample):
    arrays, kept = sample
    fractions = {**arrays, "points_in_rows": arrays["points_in_rows"].copy()}
    fractions["points_in_rows"][:, 1] += 0.5
    with pytest.warns(FieldWarning, match=r"^600 crop-row keys are not whole numbers, and the merge truncates them "
                                          r"toward zero, as it converts a record's and a point's keys \(2\.7 names crop "
                                          r"row 2\): points_in_rows 1 \(600, such as \d\.5\)$"):
        merged = merge_tables(**fractions)
    assert np.array_equal(merged["source_row"].to_numpy(), kept)


def test_the_picture_names_crop_rows_by_their_own_keys(sample):
    from crop_row_merge._merge import merge_rows
    from crop_row_merge.tools.plot import field_figure, make_scene

    field = Field(**coded_sample(sample))
    _, *zooms = field_figure(make_scene(field, merge_rows(field, 0.1, 0))).axes
    titles = [zoom.get_title() for zoom in zooms if zoom.get_title()[:1] in "ABCD"]
    assert titles and all(re.fullmatch(r"[A-D]: lost \S+, both kept \S+\n\('L0\d', 'S0\d'\) meets \('L0\d', 'S0\d'\)", title)
                          for title in titles), titles


@pytest.mark.parametrize("points_keys, other_keys, as_they_are", KINDS.values(), ids=KINDS.keys())
def test_the_junction_report_names_crop_rows_by_their_own_keys(sample, points_keys, other_keys, as_they_are):
    frames = tables_of_kind(sample[0], points_keys, other_keys)
    report = crop_row_merge.junction_report(frames, num_threads=1)
    connected = frames["connected_crop_rows"]
    record, slot = report["record"].to_numpy(), report["slot"].to_numpy()
    assert len(report) == 18
    for key in ("key_1", "key_2"):
        assert report[f"row_{key}"].tolist() == connected[f"row_{key}"].iloc[record].tolist()
        neighbours = [connected[f"neighbour_{s}_{key}"].iloc[r] for r, s in zip(record, slot)]
        assert report[f"neighbour_{key}"].tolist() == neighbours


def test_points_with_an_empty_key_are_a_crop_row_of_their_own_without_neighbours(sample):
    frames = coded_sample(sample)
    points = frames["points_in_rows"]
    emptied = np.flatnonzero((points["row_key_1"] == "L02") & (points["row_key_2"] == "S03"))
    points.loc[emptied, "row_key_1"] = None
    with pytest.warns(FieldWarning, match=r"^1 crop rows have an empty key, so no neighbours: \(empty, 'S03'\)$"):
        field = crop_row_merge.build_field(points)
    survivors = merge_tables(*(field.tables[table].value for table in field))
    assert set(emptied) <= set(survivors["source_row"])  # kept whole, by a record of their own
