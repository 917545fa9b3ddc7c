"""One call of the module on behalf of the package: its arguments checked as the module checks them,
its failure turned into MergeError and reported by the package alone, and what a failure says."""

from __future__ import annotations

import math
import operator
from typing import SupportsFloat, SupportsIndex, cast

import numpy as np

import _native

from ._errors import MergeError

DEFAULT_TOLERANCE = 0.1
MAX_NUM_THREADS = 2**64 - 1


def call_merge(
    connected_crop_rows: np.ndarray,
    points_in_rows: np.ndarray,
    row_information: np.ndarray,
    tolerance: float,
    num_threads: int,
    *,
    bar: bool = True,
) -> np.ndarray:
    """One call of the module; its PanicException becomes MergeError. The module's own report of
    the failure is not written: whoever catches the MergeError tells of it. Without `bar`, the
    module's progress bar is not drawn either (for merges that no one is waiting to watch)."""
    reports = _native._set_failure_reports(False)
    shown = _native._set_progress_bar(bar)
    try:
        return _native.merge_points_removing_overlap(
            connected_crop_rows, points_in_rows, row_information, tolerance, num_threads
        )
    except BaseException as error:
        if type(error).__name__ != "PanicException":
            raise
        raise MergeError(error.args[0], getattr(error, "__notes__", ())) from error
    finally:
        _native._set_progress_bar(shown)
        _native._set_failure_reports(reports)


def merge_arguments(tolerance: SupportsFloat | SupportsIndex, num_threads: SupportsIndex) -> tuple[float, int]:
    """`tolerance` and `num_threads` as the module converts them, refused as it refuses them (with
    its messages and notes), so that a batch or a file merge fails before any work."""
    return checked_tolerance(tolerance), checked_num_threads(num_threads)


def checked_tolerance(tolerance: SupportsFloat | SupportsIndex) -> float:
    """`tolerance` as the module converts it (what `__float__` or `__index__` gives, as the C API
    takes a float; a str is no number there), and NaN refused, each with the module's note."""
    try:
        if isinstance(tolerance, float):
            value = float(tolerance)
        elif hasattr(type(tolerance), "__float__"):
            value = float(tolerance)
        elif hasattr(type(tolerance), "__index__"):
            value = float(operator.index(cast(SupportsIndex, tolerance)))
        else:
            raise TypeError(f"must be real number, not {type(tolerance).__name__}")
        if math.isnan(value):
            raise ValueError("tolerance must not be NaN")
    except (TypeError, ValueError, OverflowError) as error:
        error.add_note("while processing 'tolerance'")
        raise
    return value


def checked_num_threads(num_threads: SupportsIndex) -> int:
    """`num_threads` as the module converts it, refused as it refuses it, with its note."""
    try:
        value = operator.index(num_threads)
        if value < 0:
            raise OverflowError("can't convert negative int to unsigned")
        if value > MAX_NUM_THREADS:
            raise OverflowError("int too big to convert")
    except (TypeError, OverflowError) as error:
        error.add_note("while processing 'num_threads'")
        raise
    return value


def failure_lines(error: BaseException) -> list[str]:
    """What a failed merge of a field says, as the command prints it and a batch's summary holds
    it: what went wrong, then the notes that its message does not already say."""
    if isinstance(error, MemoryError):
        return [f"out of memory: {error}" if str(error) else "out of memory"]
    notes = list(getattr(error, "__notes__", ()))
    if isinstance(error, MergeError):
        notes = notes[1:]
    return [str(error), *notes]
