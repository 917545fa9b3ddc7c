"""The main job as its users run it: the summary, the junction counts behind it, the picture,
the .npz input and output, and its one progress bar on a terminal."""

from __future__ import annotations

import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

import _native
from package_support import picture_colours
from support import junction_field
from terminal import child_env, run_with_terminal_stderr

EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"
JOB = EXAMPLES / "merge_sample.py"
COLOUR_SEQUENCE = re.compile(r"\x1b\[[0-9;]*m")
BAR_DRAW = re.compile(r"(?P<spinner>.) \[\d\d:\d\d:\d\d\] \[[█░]{40}\] (?P<position>\d+)/80 .*")


def run_job(*arguments, cwd=None):
    return subprocess.run(
        [sys.executable, str(JOB), *map(str, arguments)],
        capture_output=True, text=True, timeout=120, cwd=cwd,
    )


JUNCTION_SUMMARY = """\
input: field.npz
  connected_crop_rows  2 x 11 float64
  points_in_rows       9 x 5 float64
  row_information      2 x 11 float64
merged with tolerance 0.1, num_threads 1 in #.## s
records:     2
points in:   9
points kept: 6
dropped:     3 (33.3% of the gathered points)
dropped per neighbour slot (a point counts at the first slot that drops it):
  slot  junctions  with drops    dropped
     0          2           2          3
junctions with the most drops (of 2 that drop any):
  record  crop row        slot  neighbour row   points  dropped  kept
       0  (1, 1)             0  (2, 1)               5        2     3
       1  (2, 1)             0  (1, 1)               4        1     3
wrote 6 points to merged.npz (array 'merged_points')
wrote the picture to field.png
"""


def test_job_merges_arrays_from_npz_and_writes_result_and_picture(tmp_path):
    field = junction_field()
    np.savez(tmp_path / "field.npz", **field)
    done = run_job("--input", "field.npz", "--threads", 1, "--output", "merged.npz",
                   "--picture", "field.png", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert re.sub(r"in \d+\.\d\d s", "in #.## s", done.stdout) == JUNCTION_SUMMARY
    with np.load(tmp_path / "merged.npz") as written:
        assert written.files == ["merged_points"]
        expected = _native.merge_points_removing_overlap(**field, tolerance=0.1, num_threads=1)
        assert np.array_equal(written["merged_points"], expected)
    assert {"kept", "dropped"} <= picture_colours(tmp_path / "field.png")


@pytest.mark.parametrize(
    "change, arguments, code, message",
    [
        (lambda f: f.pop("row_information"), [], 2,
         "field.npz lacks row_information; it holds connected_crop_rows, points_in_rows"),
        (lambda f: f.update(points_in_rows=f["points_in_rows"][0]), [], 2,
         "field.npz: points_in_rows: expected a two-dimensional table, not an array of 1 dimensions\n"),
        (lambda f: None, ["--tolerance", "nan"], 2,
         "the merge refused its arguments: ValueError: tolerance must not be NaN\n"
         "  while processing 'tolerance'\n"),
        (lambda f: f.update(row_information=f["row_information"][:1]), [], 1,
         "the merge failed: record 0 (row 0 of connected_crop_rows): neighbour slot 0 names row (2, 1), "
         "which row_information does not have (its columns 0 and 4, compared exactly) "
         "(called `Option::unwrap()` on a `None` value)\n"),
        (lambda f: None, ["--lines", 3], 2, "--lines: the sample's sizes do not go with --input"),
    ],
    ids=["array missing", "one-dimensional array", "NaN tolerance", "merge fails", "sample size with input"],
)
def test_job_says_what_is_wrong_with_the_input(tmp_path, change, arguments, code, message):
    field = junction_field()
    change(field)
    np.savez(tmp_path / "field.npz", **field)
    done = run_job("--input", "field.npz", *arguments, cwd=tmp_path)
    assert done.returncode == code
    assert message in done.stderr
    assert "records:" not in done.stdout


HOSTILE = "d\x1b]0;pwned\x07\x1b[2J"


def test_job_prints_paths_escaped(tmp_path):
    (tmp_path / HOSTILE).mkdir()
    np.savez(tmp_path / HOSTILE / "field.npz", **junction_field())
    done = run_job("--input", f"{HOSTILE}/field.npz", "--output", f"{HOSTILE}/merged.npz",
                   "--picture", f"{HOSTILE}/field.png", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "\x1b" not in done.stdout + done.stderr and "\x07" not in done.stdout + done.stderr
    escaped = r"d\x1b]0;pwned\x07\x1b[2J"
    assert done.stdout.startswith(f"input: {escaped}/field.npz\n")
    assert done.stdout.endswith(f"to {escaped}/merged.npz (array 'merged_points')\n"
                                f"wrote the picture to {escaped}/field.png\n")


def test_job_warns_about_third_points_that_are_not_on_their_rows(tmp_path):
    field = junction_field()
    np.savez(tmp_path / "good.npz", **field)
    information = field["row_information"]
    information[:, [5, 7]] += 500_000.0  # UTM-like coordinates
    information[:, [6, 8]] += 4_000_000.0
    information[:, 9:11] = 0.0
    field["points_in_rows"][:, 2:4] += (500_000.0, 4_000_000.0)
    np.savez(tmp_path / "placeholders.npz", **field)

    good = run_job("--input", "good.npz", cwd=tmp_path)
    assert good.returncode == 0 and "warning" not in good.stderr
    done = run_job("--input", "placeholders.npz", cwd=tmp_path)
    assert done.returncode == 0
    assert done.stderr.startswith(
        "warning: 2 of 2 records of row_information have a third point (columns 9 and 10) "
        "farther from their row than the row is long, a placeholder most likely: records 0, 1; the "
        "first, crop row (1, 1), has (0, 0) beside the row from (500000, 4000000) to (500010, 4000010). "
        "The third point takes part in choosing where each row ends: put it on the row (its middle, "
        "say) or make it NaN\n"
    )
    assert "records:     2" in done.stdout


def test_default_job_draws_one_progress_bar_on_a_terminal():
    # The re-runs behind the per-slot counts must stay off the terminal.
    code, shown, stdout = run_with_terminal_stderr([sys.executable, str(JOB)], columns=100)
    assert code == 0
    assert stdout.startswith("sample field: 10 lines of 8 crop rows, 1,000 points each\n")
    assert "points in:   80,000\n" in stdout
    draws = [BAR_DRAW.fullmatch(draw) for draw in COLOUR_SEQUENCE.sub("", shown).split("\r\x1b[2K")[1:]]
    assert draws and all(draws), shown
    positions = [int(draw["position"]) for draw in draws]
    assert positions == sorted(positions)
    assert [draw["spinner"] for draw in draws].count(" ") == 1


def test_job_stops_quietly_when_its_reader_goes():
    process = subprocess.Popen(
        [sys.executable, str(JOB)], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, env=child_env(NO_COLOR="1"),
    )
    process.stdout.readline()
    process.stdout.close()  # as `scripts/sample | head -1` does
    _, errors = process.communicate(timeout=120)
    assert process.returncode == 1
    assert b"Traceback" not in errors and b"BrokenPipe" not in errors


def test_the_summary_says_when_points_belong_to_no_record_and_records_share_a_crop_row(tmp_path):
    field = junction_field()
    stray = [[7, 7, 1.0, 1.0, 900]]
    field["points_in_rows"] = np.vstack([field["points_in_rows"], stray])
    field["connected_crop_rows"] = np.vstack([field["connected_crop_rows"], field["connected_crop_rows"][:1]])
    np.savez(tmp_path / "field.npz", **field)
    done = run_job("--input", "field.npz", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "  1 points belong to no record's crop row and are left out\n" in done.stdout
    assert "  5 points are gathered again by records that share a crop row\n" in done.stdout
