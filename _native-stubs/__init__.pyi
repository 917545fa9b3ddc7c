# Type information for the _native extension module, found by type checkers as a stub-only package.
from typing import SupportsFloat, SupportsIndex

import numpy as np
import numpy.typing as npt

__all__ = ["merge_points_removing_overlap"]

def merge_points_removing_overlap(
    connected_crop_rows: npt.NDArray[np.float64],
    points_in_rows: npt.NDArray[np.float64],
    row_information: npt.NDArray[np.float64],
    tolerance: SupportsFloat | SupportsIndex,
    num_threads: SupportsIndex,
) -> npt.NDArray[np.float64]:
    """Surviving rows of points_in_rows after each crop row is trimmed against its neighbours.

    For each connected-row record, the points of its own crop row are gathered and trimmed
    against each of its neighbours in slot order: each row drops its points on the far side of
    the junction midpoint, with `tolerance` as a margin, so every stretch of an overlap keeps the
    points of one row only. The arrays are read in place, never copied or written; the work runs
    on the process's worker pool.

    Parameters
    ----------
    connected_crop_rows : ndarray of float64, 2-d, any memory layout
        One record per row: its own crop row's two keys (columns 1 and 2, converted to unsigned
        integers) and up to four neighbour slots (columns 3 to 10, two keys each, compared
        exactly); a NaN first key ends the list.
    points_in_rows : ndarray of float64, 2-d, any memory layout
        One point per row: its crop row's two keys (columns 0 and 1), x and y (columns 2 and 3),
        then any columns of your own, carried along unchanged.
    row_information : ndarray of float64, 2-d, any memory layout
        One record per crop row: its keys (columns 0 and 4), endpoint 0 (columns 5, 6), endpoint
        1 (columns 7, 8) and a third point on the row or NaN (columns 9, 10). Exactly 11 columns
        once any record names a neighbour.
    tolerance : float
        The margin of each trim, in the units of x and y: positive keeps a strip about twice as
        wide around each junction midpoint in both rows, negative keeps no point of either row
        there. Anything `float` accepts as the C API does (``__float__``, ``__index__``).
    num_threads : int
        Threads of the call, non-negative (a bool or anything with ``__index__``); 0 takes the
        count from ``RAYON_NUM_THREADS``, ``RAYON_RS_NUM_CPUS`` or the processor count. At most 4
        per available processor are used.

    Returns
    -------
    ndarray of float64
        A new, writeable, C-contiguous array with the columns of `points_in_rows`: every
        surviving point, a full copy of its row, record 0's first, then record 1's, and so on,
        each record's in the row order of `points_in_rows`. The same input always gives the same
        array, whatever the thread count. Records that share a crop row each get a full copy of
        its survivors.

    Raises
    ------
    TypeError
        An argument missing or of the wrong type: an array that is not a 2-d float64 ndarray
        (the notes name the parameter and say what was expected), a `tolerance` that is no
        number, a `num_threads` that is no integer.
    ValueError
        "tolerance must not be NaN".
    OverflowError
        `num_threads` negative or above 2**64 - 1.
    MemoryError
        Memory runs out; for the result, naming the rows and bytes it needs.
    PanicException
        The inputs do not fit their column layouts (a crop row with no ``row_information``
        record, say), NumPy is missing, or a worker cannot be started. It derives from
        `BaseException`; a note names the failing record and says what to fix.

    See Also
    --------
    crop_row_merge.merge_field : The same merge of a field from files, DataFrames or arrays.

    Examples
    --------
    Two crop rows on one line that overlap between x = 9 and x = 10, each naming the other as its
    neighbour:

    >>> import numpy as np
    >>> import _native
    >>> nan = np.nan
    >>> connected_crop_rows = np.array([
    ...     [0, 1, 1, 2, 1, nan, nan, nan, nan, nan, nan],
    ...     [1, 2, 1, 1, 1, nan, nan, nan, nan, nan, nan],
    ... ])
    >>> row_information = np.array([
    ...     [1, 0, 0, 0, 1, 0, 0, 10, 10, 5, 5],
    ...     [2, 0, 0, 0, 1, 9, 9, 20, 20, 14.5, 14.5],
    ... ])
    >>> points_in_rows = np.array([
    ...     [1, 1, 5.0, 5.0, 100],
    ...     [1, 1, 9.8, 9.8, 101],
    ...     [2, 1, 9.2, 9.2, 200],
    ...     [2, 1, 12.0, 12.0, 201],
    ... ])
    >>> _native.merge_points_removing_overlap(
    ...     connected_crop_rows, points_in_rows, row_information, tolerance=0.1, num_threads=1)
    array([[  1.,   1.,   5.,   5., 100.],
           [  2.,   1.,  12.,  12., 201.]])

    Each row lost its point in the overlap on the far side of the junction midpoint (9.5, 9.5).
    """

def _set_failure_reports(written: object, /) -> bool:
    """Whether failing calls on this thread write their report to standard error; returns the
    previous setting. For callers that report failures themselves."""

def _set_progress_bar(shown: object, /) -> bool:
    """Whether calls on this thread may draw their progress bar; returns the previous setting. For
    callers whose merges no one is waiting to watch."""
