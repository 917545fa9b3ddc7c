"""Arrays in .npz files read with care: each member's header first, so that a header that claims
more than its member holds, or more memory than there is, is refused with the bytes it names
instead of being allocated; then its data once, straight into the array it becomes, in this
machine's byte order."""

from __future__ import annotations

import zipfile
from typing import IO

import numpy as np

from .._errors import FieldError
from .._tables import check_array_type

# Bytes of a member decompressed at a time into its array: the one copy beside the array.
READ_BYTES = 1 << 24
# The flag of a zip member whose data is encrypted.
ENCRYPTED = 0x1


def npy_header(stored: IO[bytes]) -> tuple[tuple[int, ...], bool, np.dtype, int]:
    """The shape, Fortran order and dtype that an .npy stream's header gives, and the header's length."""
    version = np.lib.format.read_magic(stored)
    read = np.lib.format.read_array_header_1_0 if version == (1, 0) else np.lib.format.read_array_header_2_0
    shape, fortran_order, dtype = read(stored)
    return shape, fortran_order, dtype, stored.tell()


def array_bytes(shape: tuple[int, ...], dtype: np.dtype) -> int:
    return int(np.prod(shape, dtype=object)) * dtype.itemsize


def load_member(archive: zipfile.ZipFile, member: zipfile.ZipInfo, where: str) -> np.ndarray:
    """The array of `member` of an open archive; `where` names it in messages (the file, and the
    array). An array stored in the other byte order comes in this machine's, with the same values."""
    if member.flag_bits & ENCRYPTED:
        raise FieldError(f"{where} is encrypted, which no .npz file of arrays is")
    try:
        opened = archive.open(member)
    except NotImplementedError:
        method = member.compress_type
        raise FieldError(f"{where} is compressed by a method (number {method}) that cannot be read here") from None
    with opened as stored:
        shape, fortran_order, dtype, header = npy_header(stored)
        if dtype.hasobject:
            raise FieldError(f"{where} holds Python objects, which are not read")
        check_array_type(dtype, where)
        needed = array_bytes(shape, dtype)
        if header + needed > member.file_size:
            raise FieldError(
                f"{where} claims {needed:,} bytes ({' x '.join(map(str, shape))} {dtype}), "
                f"but holds only {member.file_size - header:,}"
            )
        try:
            flat = np.empty(needed // max(dtype.itemsize, 1), dtype=dtype)
        except (MemoryError, ValueError):
            raise FieldError(f"{where} needs {needed:,} bytes, which could not be allocated") from None
        read_into(stored, flat.view(np.uint8), where)
    if not flat.dtype.isnative:
        flat = flat.byteswap(inplace=True).view(flat.dtype.newbyteorder("="))
    return flat.reshape(shape[::-1]).T if fortran_order else flat.reshape(shape)


def read_into(stored: IO[bytes], target: np.ndarray, where: str) -> None:
    """Fills the bytes of `target` from the stream, a slice at a time."""
    for start in range(0, len(target), READ_BYTES):
        size = min(READ_BYTES, len(target) - start)
        part = stored.read(size)
        if len(part) != size:
            raise FieldError(f"{where} ends before the {len(target):,} bytes its header gives")
        target[start : start + size] = np.frombuffer(part, dtype=np.uint8)


def member_rows(archive: zipfile.ZipFile, name: str) -> int:
    """The rows of two-dimensional array `name`, when its member holds exactly the array that its
    header names; FieldError otherwise."""
    member = archive.getinfo(f"{name}.npy")
    with archive.open(member) as stored:
        shape, _, dtype, header = npy_header(stored)
    if len(shape) != 2 or header + array_bytes(shape, dtype) != member.file_size:
        raise FieldError(f"its array {name} does not fill its member")
    return shape[0]
