"""The crop-row-merge command as its users run it (the console script and `python -m`): `merge`
with its exit codes, `batch` on a local cluster of its own, the extras named when they are
missing, and a package that needs only NumPy to import and to merge .npz files."""

from __future__ import annotations

import importlib.metadata
import pathlib
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from crop_row_merge import write_field
from package_support import (
    SCRIPT,
    assert_bit_identical,
    direct_merge,
    read_output,
    run_command,
)
from support import junction_field, run_python
from terminal import child_env

EXTRAS = ("pyarrow", "pandas", "distributed", "dask")


@pytest.mark.parametrize("suffix", [".npz", ".parquet", ".csv"])
def test_merge_writes_the_direct_calls_result_in_the_format_its_suffix_names(tmp_path, suffix):
    field = junction_field()
    write_field(tmp_path / "field", field)
    done = run_command("merge", "field", "-o", f"merged{suffix}", "--threads", 1, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    expected = direct_merge(field)
    # The two rows' kept points overlap from 8.5 to 10.2 along their line at 45 degrees.
    assert done.stdout == (
        f"field: 9 points in, {len(expected)} kept; junctions: both kept up to 2.4, lost up to 0; wrote merged{suffix}\n"
    )
    assert done.stderr == ""
    written, _ = read_output(tmp_path / f"merged{suffix}")
    assert_bit_identical(written, expected)


def test_merge_passes_tolerance_and_threads_on(tmp_path):
    field = junction_field()
    np.savez(tmp_path / "field.npz", **field)
    done = run_command("merge", "field.npz", "-o", "merged.npz", "--tolerance", "0.7", "--threads", 2,
                       cwd=tmp_path, module=True)
    assert done.returncode == 0, done.stderr
    written, _ = read_output(tmp_path / "merged.npz")
    assert_bit_identical(written, direct_merge(field, tolerance=0.7))


def test_batch_on_its_own_cluster_prints_only_its_summary_line(tmp_path, make_field):
    fields = {f"plot{i}": make_field(2, 3, 30, seed=20 + i) for i in range(3)}
    for name, field in fields.items():
        write_field(tmp_path / f"{name}.npz", field)
    (tmp_path / "broken.npz").write_bytes(b"junk")
    done = run_command("batch", "plot0.npz", "plot1.npz", "plot2.npz", "broken.npz", "-o", "out",
                       "--format", "npz", "--workers", 2, cwd=tmp_path, module=True)
    assert done.returncode == 1, done.stderr
    assert done.stdout == "4 fields: 3 ok, 0 warned, 0 skipped, 1 failed; summary in out/summary.csv\n"
    assert done.stderr == ""
    for name, field in fields.items():
        written, _ = read_output(tmp_path / "out" / f"{name}.npz")
        assert_bit_identical(written, direct_merge(field))

    again = run_command("batch", "plot0.npz", "plot1.npz", "plot2.npz", "-o", "out", "--format", "npz",
                        cwd=tmp_path)
    assert again.returncode == 0, again.stderr
    assert again.stdout == "3 fields: 0 ok, 0 warned, 3 skipped, 0 failed; summary in out/summary.csv\n"
    assert again.stderr == ""


# The longest name that a folder takes, in bytes: the temporary file beside an output of such a
# name must not be longer.
NAME_MAX = 255


@pytest.mark.parametrize("command, suffix", [("merge", ".parquet"), ("merge", ".csv"), ("merge", ".npz"),
                                             ("plot", ".png"), ("connect", ".npz")])
def test_an_output_of_the_longest_name_a_folder_takes_is_written(tmp_path, command, suffix):
    write_field(tmp_path / "f.npz", junction_field())
    output = "n" * (NAME_MAX - len(suffix)) + suffix
    done = run_command(command, "f.npz", "-o", output, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert sorted(path.name for path in tmp_path.iterdir()) == sorted(["f.npz", output])


@pytest.mark.parametrize(
    "arguments, message",
    [
        (["batch", "a.npz", "-o", "out", "--workers", "2", "--scheduler", "tcp://127.0.0.1:1"],
         "--workers sizes the local cluster; it does not go with --scheduler"),
        (["batch", "a.npz", "b/a.npz", "-o", "out"], "are both named 'a'"),
        (["batch", "a.npz", "-o", "out", "--workers", "0"], "workers must be from 1 to"),
    ],
    ids=["workers and scheduler", "same names", "no workers"],
)
def test_batch_refuses_arguments_it_cannot_use(tmp_path, arguments, message):
    done = run_command(*arguments, cwd=tmp_path)
    assert done.returncode == 2
    assert message in done.stderr
    assert not (tmp_path / "out").exists()


BLOCK = "import sys\nfor name in {names!r}:\n    sys.modules[name] = None  # as if not installed\n"


def test_npz_files_need_numpy_alone(tmp_path):
    field = junction_field()
    np.savez(tmp_path / "field.npz", **field)
    done = run_python(
        BLOCK.format(names=list(EXTRAS))
        + f"import os\nos.chdir({str(tmp_path)!r})\n"
        + "from crop_row_merge.cli import main\nsys.exit(main(['merge', 'field.npz', '-o', 'merged.npz']))\n"
    )
    assert done.returncode == 0, done.stderr
    written, _ = read_output(tmp_path / "merged.npz")
    assert_bit_identical(written, direct_merge(field))


def test_the_table_form_names_its_extra_and_importing_the_package_loads_no_extra():
    done = run_python(
        BLOCK.format(names=["pandas"])
        + "import crop_row_merge\n"
        + f"print(sorted(set({EXTRAS!r}) & set(m for m in sys.modules if sys.modules[m] is not None)))\n"
        + "from support import junction_field\n"
        + "try:\n    crop_row_merge.merge_tables(**junction_field())\n"
        + "except crop_row_merge.MissingExtraError as error:\n    print(error)\n"
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == (
        "[]\nmerge_tables needs pandas, which is not installed; it comes with the 'io' extra: "
        "pip install 'crop-row-merge[io]'\n"
    )


def test_installed_metadata_needs_numpy_alone_and_offers_the_extras():
    distribution = importlib.metadata.distribution("crop-row-merge")
    requirements = distribution.requires
    assert [r for r in requirements if "extra ==" not in r] == ["numpy>=1.15"]
    assert {"io", "batch"} <= set(distribution.metadata.get_all("Provides-Extra"))
    [script] = [e for e in distribution.entry_points if e.group == "console_scripts"]
    assert (script.name, script.value) == ("crop-row-merge", "crop_row_merge.cli:main")
    assert SCRIPT.exists()


def test_the_console_script_and_python_m_are_one_command():
    script, module = run_command("batch", "--help"), run_command("batch", "--help", module=True)
    assert script.returncode == module.returncode == 0
    assert script.stdout == module.stdout and script.stdout.startswith("usage: crop-row-merge batch ")


# Holds the first import of NumPy, having said so in a file, until a Ctrl-C ends it.
NUMPY_LOADS_SLOWLY = """
import os, sys, time


class NumPyLoadsSlowly:
    def find_spec(self, name, path=None, target=None):
        if name == "numpy":
            sys.meta_path.remove(self)
            open(os.environ["NUMPY_LOADING"], "w").close()
            time.sleep(60)
        return None


sys.meta_path.insert(0, NumPyLoadsSlowly())
"""
JOB = pathlib.Path(__file__).resolve().parents[1] / "examples" / "merge_sample.py"


@pytest.mark.parametrize(
    "launcher, said",
    [
        ([str(SCRIPT), "merge"], "crop-row-merge: interrupted\n"),
        ([sys.executable, "-m", "crop_row_merge", "merge"], "crop-row-merge: interrupted\n"),
        ([sys.executable, str(JOB), "--input"], "interrupted\n"),
    ],
    ids=["console script", "python -m", "sample job"],
)
def test_ctrl_c_while_numpy_loads_ends_in_one_line(tmp_path, launcher, said):
    write_field(tmp_path / "f.npz", junction_field())
    (tmp_path / "sitecustomize.py").write_text(NUMPY_LOADS_SLOWLY)
    loading = tmp_path / "numpy-loading"
    env = child_env(NO_COLOR="1", PYTHONPATH=str(tmp_path), NUMPY_LOADING=str(loading))
    arguments = ["f.npz"] if launcher[-1] == "--input" else ["f.npz", "-o", "out.npz"]
    process = subprocess.Popen([*launcher, *arguments], cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while not loading.exists() and process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.01)
    process.send_signal(signal.SIGINT)
    stdout, stderr = process.communicate(timeout=60)
    assert loading.exists(), stderr
    assert (process.returncode, stderr, stdout) == (130, said, "")
    assert not (tmp_path / "out.npz").exists()
