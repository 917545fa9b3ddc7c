"""Files that no command can use, through every command: FIFOs and devices where a field's files
should be, .npz archives that are damaged or foreign, arrays of a type the merge cannot take, and
a CSV header that is not UTF-8, each told in one line naming the file (exit 2; a failed row in a
batch, whose other fields go on), never a hang or a traceback; and .npz files that are unusual
but valid, which merge as any other field."""

from __future__ import annotations

import io
import os
import pathlib
import re
import struct
import subprocess
import sys
import zipfile

import numpy as np
import pandas as pd
import pytest

from crop_row_merge import write_field
from package_support import assert_bit_identical, direct_merge, read_output, run_command
from support import junction_field
from terminal import child_env

JOB = pathlib.Path(__file__).resolve().parents[1] / "examples" / "merge_sample.py"
# A command that waits on a FIFO fails the test here instead of hanging the run.
TIMEOUT = 60
# Where a zip member's flags and compression method lie in its local header and in the central
# directory, as offsets from the start of each record.
FLAGS = (6, 8)
METHOD = (8, 10)
ZIP64_TIB = 43 * 2**40


def npz(base: pathlib.Path, **changes) -> pathlib.Path:
    path = base.with_suffix(".npz")
    np.savez(path, **{**junction_field(), **changes})
    return path


def patched(base: pathlib.Path, offsets: tuple[int, int], value: int) -> pathlib.Path:
    """A field whose points_in_rows member has `value` at `offsets` of its local header and of its
    entry in the central directory."""
    path = npz(base)
    data = bytearray(path.read_bytes())
    with zipfile.ZipFile(path) as archive:
        local = archive.getinfo("points_in_rows.npy").header_offset
    central = next(
        found.start() for found in re.finditer(re.escape(b"PK\x01\x02"), data)
        if data[found.start() + 46 :].startswith(b"points_in_rows.npy")
    )
    struct.pack_into("<H", data, local + offsets[0], value)
    struct.pack_into("<H", data, central + offsets[1], value)
    path.write_bytes(bytes(data))
    return path


def members_changed(base: pathlib.Path, **members: bytes) -> pathlib.Path:
    path = npz(base)
    with zipfile.ZipFile(path) as archive:
        stored = {name: archive.read(name) for name in archive.namelist()}
    with zipfile.ZipFile(path, "w") as archive:
        for name, data in {**stored, **members}.items():
            archive.writestr(name, data)
    return path


def npy(array: np.ndarray) -> bytes:
    buffer = io.BytesIO()
    np.save(buffer, array)
    return buffer.getvalue()


def fifo_npz(base):
    os.mkfifo(base.with_suffix(".npz"))
    return base.with_suffix(".npz")


def fifo_table(base):
    write_field(base, junction_field(), format="csv")
    (base / "points_in_rows.csv").unlink()
    os.mkfifo(base / "points_in_rows.csv")
    return base


def device(base):
    os.symlink("/dev/zero", base.with_suffix(".npz"))
    return base.with_suffix(".npz")


def bad_crc(base):
    path = npz(base)
    data = bytearray(path.read_bytes())
    with zipfile.ZipFile(path) as archive:
        member = archive.getinfo("points_in_rows.npy")
    name_length, extra_length = struct.unpack_from("<HH", data, member.header_offset + 26)
    data[member.header_offset + 30 + name_length + extra_length + member.compress_size - 1] ^= 0xFF
    path.write_bytes(bytes(data))
    return path


def truncated(base):
    path = npz(base)
    path.write_bytes(path.read_bytes()[:-100])
    return path


def header_claiming_43_tib(base):
    array = npy(junction_field()["points_in_rows"])
    end = array.index(b"\n") + 1
    shape = (ZIP64_TIB // 40, 5)
    header = ("{'descr': '<f8', 'fortran_order': False, 'shape': %r, }" % (shape,)).ljust(end - 11) + "\n"
    return members_changed(base, **{"points_in_rows.npy": array[:8] + len(header).to_bytes(2, "little")
                                    + header.encode() + array[end:]})


CSV_HEADER = b"row_key_1,row_key_2,x\xff,y,id\n"


def csv_header_not_utf8(base):
    write_field(base, junction_field(), format="csv")
    rows = "".join(",".join(f"{value:g}" for value in row) + "\n" for row in junction_field()["points_in_rows"])
    (base / "points_in_rows.csv").write_bytes(CSV_HEADER + rows.encode())
    return base


LONG_DOUBLE = np.dtype(np.longdouble)

# How each file is made from a path without its suffix, and what the one line says of it, given
# the field's path as the command names it.
HOSTILE = {
    "FIFO as the .npz file": (fifo_npz, lambda p: f"{p} is a FIFO, not a regular file"),
    "FIFO as a table": (fifo_table, lambda p: f"{p}/points_in_rows.csv is a FIFO, not a regular file"),
    "device as the .npz file": (device, lambda p: f"{p} is a character device, not a regular file"),
    "encrypted member": (lambda b: patched(b, FLAGS, 1), lambda p: f"{p}: points_in_rows is encrypted"),
    "unknown compression": (
        lambda b: patched(b, METHOD, 99),
        lambda p: f"{p}: points_in_rows is compressed by a method (number 99) that cannot be read here",
    ),
    "bad CRC": (bad_crc, lambda p: f"cannot read {p}: Bad CRC-32 for file 'points_in_rows.npy'"),
    "truncated archive": (truncated, lambda p: f"{p} is not an .npz file: it is no zip archive of arrays"),
    "member without the .npy magic": (
        lambda b: members_changed(b, **{"points_in_rows.npy": b"no array here " * 10}),
        lambda p: f"cannot read {p}: the magic string is not correct",
    ),
    "header claiming 43 TiB": (
        header_claiming_43_tib, lambda p: f"{p}: points_in_rows claims {ZIP64_TIB // 40 * 40:,} bytes",
    ),
    "long double array": (
        lambda b: npz(b, points_in_rows=junction_field()["points_in_rows"].astype(np.longdouble)),
        lambda p: f"{p}: points_in_rows: an array of {LONG_DOUBLE} is not read: expected float64",
    ),
    "CSV header not UTF-8": (
        csv_header_not_utf8,
        lambda p: f"cannot read {p}/points_in_rows.csv: the column name b'x\\xff' is not UTF-8 text "
        f"(byte 0xff at line 1, byte {CSV_HEADER.index(b'\xff') + 1})",
    ),
}
if LONG_DOUBLE.itemsize <= 8:  # a long double that is a double is as good as float64
    del HOSTILE["long double array"]

COMMANDS = {
    "merge": lambda field: ["merge", field, "-o", "out.npz"],
    "connect": lambda field: ["connect", field, "-o", "built.npz"],
    "plot": lambda field: ["plot", field, "-o", "picture.png"],
    "sample job": lambda field: ["--input", field],
}


def run(command, arguments, cwd):
    if command == "sample job":
        return subprocess.run([sys.executable, str(JOB), *arguments], capture_output=True, text=True,
                              timeout=TIMEOUT, cwd=cwd, env=child_env(NO_COLOR="1"))
    return run_command(*arguments, cwd=cwd, timeout=TIMEOUT)


def names(folder):
    return sorted(str(path.relative_to(folder)) for path in folder.rglob("*"))


@pytest.mark.parametrize("command", COMMANDS)
@pytest.mark.parametrize("make, shown", HOSTILE.values(), ids=HOSTILE.keys())
def test_a_file_no_command_can_use_is_named_in_one_line(tmp_path, make, shown, command):
    field = make(tmp_path / "f").name
    before = names(tmp_path)
    done = run(command, COMMANDS[command](field), tmp_path)
    said = f"{'' if command == 'sample job' else 'crop-row-merge: '}{shown(field)}"
    assert done.returncode == 2, done.stderr
    assert done.stderr.startswith(said) and done.stderr.count("\n") == 1, done.stderr
    assert done.stdout == ""
    assert names(tmp_path) == before  # nothing written, not even a temporary file


def test_a_batch_tells_each_unusable_file_in_its_row_and_merges_the_rest(tmp_path):
    good = npz(tmp_path / "good")
    fields = {name: make(tmp_path / f"case{i}") for i, (name, (make, _)) in enumerate(HOSTILE.items())}
    done = run_command("batch", good, *fields.values(), "-o", tmp_path / "out", "--workers", 1, timeout=TIMEOUT * 3)
    assert done.returncode == 1, done.stderr
    assert done.stderr == ""
    assert done.stdout.startswith(f"{len(fields) + 1} fields: 1 ok, 0 warned, 0 skipped, {len(fields)} failed;")
    summary = pd.read_csv(tmp_path / "out" / "summary.csv", keep_default_na=False).set_index("field")
    assert summary.loc["good", "status"] == "ok"
    for path in fields.values():
        resolved = path.resolve()  # as a batch names a field, a link by what it links to
        row = summary.loc[resolved.stem if resolved.suffix == ".npz" else resolved.name]
        assert row["status"] == "failed" and str(resolved) in row["message"], row["message"]


def big_endian(base):
    return npz(base, **{name: array.astype(">f8") for name, array in junction_field().items()})


def fortran_order(base):
    return npz(base, **{name: np.asfortranarray(array) for name, array in junction_field().items()})


def members_without_suffix(base):
    path = base.with_suffix(".npz")
    with zipfile.ZipFile(path, "w") as archive:
        for name, array in junction_field().items():
            archive.writestr(name, npy(array))
    return path


def compressed(base):
    path = base.with_suffix(".npz")
    np.savez_compressed(path, **junction_field())
    return path


VALID = {
    "big-endian": big_endian,
    "Fortran order": fortran_order,
    "members without .npy": members_without_suffix,
    "compressed": compressed,
}


@pytest.mark.parametrize("make", VALID.values(), ids=VALID.keys())
def test_an_unusual_but_valid_npz_merges_as_any_other_field(tmp_path, make):
    field = make(tmp_path / "f").name
    expected = direct_merge(junction_field())
    for suffix in (".npz", ".parquet", ".csv"):
        done = run_command("merge", field, "-o", f"merged{suffix}", cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        assert_bit_identical(read_output(tmp_path / f"merged{suffix}")[0], expected)
    done = run_command("connect", field, "-o", "built", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    built = pd.read_parquet(tmp_path / "built" / "points_in_rows.parquet")
    np.testing.assert_array_equal(built.to_numpy(), junction_field()["points_in_rows"])
