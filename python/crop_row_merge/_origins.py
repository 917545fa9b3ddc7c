"""Which record kept each surviving point, and which row of points_in_rows it copies: the row
number carried through the merge as one more column, and records that share a crop row merged in
calls of their own."""

from __future__ import annotations

import numpy as np

from ._call import call_merge
from ._columns import READ_POINT_COLUMNS
from ._errors import MergeError
from ._field import Carrier
from ._keys import OWN_KEYS, POINT_KEYS, converted, first_match, record_layers


def merge_with_origins(
    connected: np.ndarray,
    carrier: Carrier,
    information: np.ndarray,
    tolerance: float,
    num_threads: int,
    records_wanted: bool = True,
) -> tuple[np.ndarray | None, np.ndarray]:
    """For each row that one direct call returns, in its order: the record that kept it (unless
    not `records_wanted`, when that takes work of its own), and its row of the carrier's matrix.

    The row number rides through the merge as one more point column (float64 holds it exactly).
    The record is told by its crop row: the result lists record 0's survivors, then record 1's,
    and so on, so within one call whose records all have different crop rows, each run of rows
    of one crop row is one record's. Records that share a crop row therefore go to separate
    calls: layer k holds the k-th record of every crop row, and usually there is only layer 0.
    """
    points = carrier.matrix
    if carrier.read_width < READ_POINT_COLUMNS:
        # The row number lands in a column the merge reads. Whether such a field merges at all
        # is the direct call's to say; when it does, no point reached a trim, so the NaN padding
        # is never read.
        call_merge(connected, points[:, : carrier.read_width], information, tolerance, num_threads)

    layers = record_layers(connected)
    if len(layers) == 1:
        merged = call_merge(connected, points, information, tolerance, num_threads)
        record = layer_positions(connected, merged).astype(np.int64) if records_wanted else None
        return record, merged
    merged_parts, record_parts = [], []
    for layer, records in enumerate(layers):
        layer_records = connected[records]
        # Later layers hold few crop rows; handing over only their points keeps a field with many
        # records on one crop row from costing one pass over every point per layer.
        layer_points = points if layer == 0 else points[points_of_crop_rows(points, layer_records)]
        try:
            merged = call_merge(layer_records, layer_points, information, tolerance, num_threads)
        except MergeError:
            # A layer's failure names the record by its place in the layer: the whole field's
            # call fails as a direct call does, naming the lowest-numbered failing record.
            call_merge(connected, points, information, tolerance, num_threads)
            raise
        merged_parts.append(merged)
        record_parts.append(records[layer_positions(layer_records, merged)])

    # Back into record order; within a record, rows keep the order of points_in_rows.
    record = np.concatenate(record_parts)
    order = np.argsort(record, kind="stable")
    return record[order].astype(np.int64), np.concatenate(merged_parts)[order]


def points_of_crop_rows(points: np.ndarray, records: np.ndarray) -> np.ndarray:
    """A mask of the points that belong to the crop row of any of `records`."""
    return first_match(converted(points[:, POINT_KEYS]), converted(records[:, OWN_KEYS])) >= 0


def layer_positions(records: np.ndarray, merged: np.ndarray) -> np.ndarray:
    """For each row of one call's result, the position in `records` of the record that kept it,
    given that no two of `records` share a crop row."""
    keys = converted(merged[:, POINT_KEYS])
    if len(keys) == 0:
        return np.zeros(0, dtype=np.intp)
    starts = np.flatnonzero(np.r_[True, (keys[1:] != keys[:-1]).any(axis=1)])
    run_positions = first_match(keys[starts], converted(records[:, OWN_KEYS]))
    if (run_positions < 0).any() or (np.diff(run_positions) <= 0).any():
        raise RuntimeError("the merge's result does not come in runs of one record each, as expected")
    return np.repeat(run_positions, np.diff(np.r_[starts, len(keys)]))
