"""Points given as geometry: the one point geometry column of a points table (WKB from GIS files
and GeoParquet, shapely's from a GeoDataFrame, WKT text from CSV), the x and y it holds and the
CRS that the table gives it; and geometry made for outputs, as WKB, WKT or a GeoDataFrame's."""

from __future__ import annotations

import json
from collections import Counter
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np

from ._columns import GEOMETRY
from ._errors import FieldError
from ._extras import require

if TYPE_CHECKING:
    import pandas
    import pyarrow

# GeoParquet's CRS when its metadata names none: longitude and latitude in degrees.
GEOPARQUET_DEFAULT_CRS = "OGC:CRS84"
WKB_EXTENSION = b"geoarrow.wkb"
# A two-dimensional point as WKB: byte order, type 1, then x and y as float64.
WKB_POINT_BYTES = 21
# The names of shapely's geometry type numbers other than a point's, as GIS tools name them.
GEOMETRY_TYPES = {1: "LineString", 2: "LinearRing", 3: "Polygon", 4: "MultiPoint", 5: "MultiLineString",
                  6: "MultiPolygon", 7: "GeometryCollection"}


@dataclass(frozen=True)
class PointGeometry:
    """A table's point geometry column: its position and name, the CRS the table gives it (any
    form pyproj reads, None where it gives none), and each point's x and y."""

    position: int
    name: str
    crs: Any
    x: np.ndarray
    y: np.ndarray
    wkt: bool  # text, as a CSV file holds it


def point_geometry(value: Any, names: Sequence[str], columns: Mapping[str, str], source: str) -> PointGeometry | None:
    """The point geometry of a points table (a pyarrow Table or a pandas DataFrame), or None when it
    has no geometry column: the one it has, the one `columns` chooses, or the primary one that a
    GeoDataFrame or a GeoParquet file names."""
    found, primary = geometry_columns(value, names)
    # A text column named "geometry" holds WKT points, as a CSV file has them.
    chosen = columns.get(GEOMETRY)
    if chosen is None and not found and GEOMETRY in names and is_text(value, names.index(GEOMETRY)):
        chosen = GEOMETRY
    if chosen is not None and chosen not in found:
        if chosen not in names:
            return None  # the mapping's check names the column that no table has
        if not is_text(value, names.index(chosen)):
            raise FieldError(f"{source}: column {chosen!r} holds no geometry (WKB, shapely or WKT points)")
        found[chosen] = None
    if chosen is None:
        if len(found) > 1 and primary not in found:
            raise FieldError(
                f"{source} has {len(found)} geometry columns, {', '.join(map(repr, found))}, and none is chosen: "
                f"choose one with --column geometry=NAME (columns={{'geometry': NAME}} in Python)"
            )
        chosen = primary if primary in found else next(iter(found), None)
    if chosen is None:
        return None
    position = names.index(chosen)
    x, y, wkt = point_coordinates(value, position, f"{source}: geometry column {chosen!r}")
    return PointGeometry(position, chosen, found[chosen], x, y, wkt)


def geometry_columns(value: Any, names: Sequence[str]) -> tuple[dict[str, Any], str | None]:
    """The geometry columns of a table, each with the CRS the table gives it, and the primary one
    that the table names, if any."""
    if not hasattr(value, "schema"):  # a DataFrame
        found = {name: value.iloc[:, i].crs for i, name in enumerate(names)
                 if str(value.dtypes.iloc[i]) == "geometry"}
        return found, getattr(value, "active_geometry_name", None) if found else None
    found = {}
    schema = value.schema
    geo = (schema.metadata or {}).get(b"geo")
    primary = None
    if geo is not None:
        try:
            metadata = json.loads(geo)
            described = metadata["columns"]
            primary = metadata.get("primary_column")
        except (ValueError, KeyError, TypeError) as error:
            raise FieldError(f"its GeoParquet metadata cannot be read ({error})") from error
        for name, column in described.items():
            if name not in names:
                continue
            encoding = str(column.get("encoding", "WKB"))
            if encoding.upper() != "WKB":
                raise FieldError(f"geometry column {name!r} is encoded as {encoding!r}; WKB points are read")
            found[name] = column.get("crs", GEOPARQUET_DEFAULT_CRS) if isinstance(column, dict) else None
    for field in schema:
        extension = (field.metadata or {})
        if field.name not in found and extension.get(b"ARROW:extension:name") == WKB_EXTENSION:
            try:
                found[field.name] = json.loads(extension.get(b"ARROW:extension:metadata") or b"{}").get("crs")
            except (ValueError, AttributeError) as error:
                raise FieldError(f"geometry column {field.name!r}: its metadata cannot be read ({error})") from error
    return found, primary


def is_text(value: Any, position: int) -> bool:
    if not hasattr(value, "schema"):
        return str(value.dtypes.iloc[position]) in ("object", "string", "str")
    import pyarrow as pa

    kind = value.schema.field(position).type
    return bool(pa.types.is_string(kind) or pa.types.is_large_string(kind) or pa.types.is_string_view(kind))


def point_coordinates(value: Any, position: int, where: str) -> tuple[np.ndarray, np.ndarray, bool]:
    """x and y of each point of a geometry column, and whether it is WKT text; a geometry that is no
    point, is empty or is missing is refused, counted."""
    if not hasattr(value, "schema"):
        series = value.iloc[:, position]
        if str(series.dtype) == "geometry":
            return (*shapely_coordinates(np.asarray(series.values), where), False)
        shapely = require("shapely", "geo", "points as WKT")
        return (*shapely_coordinates(shapely.from_wkt(series.to_numpy(dtype=object), on_invalid="fix"), where), True)
    column = value.column(position)
    if is_text(value, position):
        shapely = require("shapely", "geo", "points as WKT")
        geometries = shapely.from_wkt(column.to_numpy(zero_copy_only=False), on_invalid="fix")
        return (*shapely_coordinates(geometries, where), True)
    return (*wkb_coordinates(column, where), False)


def wkb_coordinates(column: pyarrow.ChunkedArray, where: str) -> tuple[np.ndarray, np.ndarray]:
    """x and y of WKB points: two-dimensional points, as GIS files almost always hold them, read
    straight from their bytes, each at its fixed place (60 times faster than shapely's parser);
    any other column through shapely, which tells what it holds."""
    direct = [wkb_point_chunk(chunk) for chunk in column.chunks]
    if all(part is not None for part in direct):
        parts = [part for part in direct if part is not None]
        x = np.concatenate([part[0] for part in parts]) if parts else np.zeros(0)
        y = np.concatenate([part[1] for part in parts]) if parts else np.zeros(0)
        empty = np.isnan(x) & np.isnan(y)  # POINT EMPTY, as WKB writes it
        if not empty.any():
            return x, y
    shapely = require("shapely", "geo", "points as WKB")
    try:
        geometries = shapely.from_wkb(column.to_numpy(zero_copy_only=False))
    except (shapely.errors.GEOSException, TypeError, ValueError) as error:
        raise FieldError(f"{where} holds what is no WKB ({error})") from error
    return shapely_coordinates(geometries, where)


def wkb_point_chunk(chunk: pyarrow.Array) -> tuple[np.ndarray, np.ndarray] | None:
    """x and y of a chunk of WKB whose every value is a two-dimensional point in one byte order,
    else None."""
    import pyarrow as pa

    if chunk.null_count or not (pa.types.is_binary(chunk.type) or pa.types.is_large_binary(chunk.type)):
        return None
    count = len(chunk)
    offsets_type = np.int64 if pa.types.is_large_binary(chunk.type) else np.int32
    _, offsets_buffer, data_buffer = chunk.buffers()
    offsets = np.frombuffer(offsets_buffer, dtype=offsets_type)[chunk.offset : chunk.offset + count + 1]
    if count == 0:
        return np.zeros(0), np.zeros(0)
    if not (np.diff(offsets) == WKB_POINT_BYTES).all():
        return None
    data = np.frombuffer(data_buffer, dtype=np.uint8)[offsets[0] : offsets[-1]].reshape(count, WKB_POINT_BYTES)
    order = data[0, 0]
    if order not in (0, 1) or not (data[:, 0] == order).all():
        return None
    endian = "<" if order == 1 else ">"
    kind = np.ascontiguousarray(data[:, 1:5]).view(f"{endian}u4")[:, 0]
    if not (kind == 1).all():
        return None
    xy = np.ascontiguousarray(data[:, 5:]).view(f"{endian}f8").astype(np.float64)
    return np.ascontiguousarray(xy[:, 0]), np.ascontiguousarray(xy[:, 1])


def shapely_coordinates(geometries: np.ndarray, where: str) -> tuple[np.ndarray, np.ndarray]:
    shapely = require("shapely", "geo", "point geometry")
    missing = shapely.is_missing(geometries)
    kinds = shapely.get_type_id(geometries)
    others = Counter(GEOMETRY_TYPES.get(int(kind), "unknown geometrie")
                     for kind in kinds[~missing & (kinds != shapely.GeometryType.POINT)])
    if others:
        points = int(np.count_nonzero(kinds == shapely.GeometryType.POINT))
        held = ", ".join(f"{count:,} {kind}s" for kind, count in others.most_common())
        raise FieldError(f"{where} holds {held} beside {points:,} points; only points are read")
    empty = missing | shapely.is_empty(geometries)
    if empty.any():
        first = int(np.flatnonzero(empty)[0])
        raise FieldError(f"{where} has {int(empty.sum()):,} empty or missing points (the first in row {first}); "
                         "each point needs its x and y")
    return shapely.get_x(geometries).astype(np.float64), shapely.get_y(geometries).astype(np.float64)


def wkb_points(x: np.ndarray, y: np.ndarray) -> pyarrow.Array:
    """Points as little-endian WKB, made from x and y by their bytes."""
    import pyarrow as pa

    count = len(x)
    data = np.empty((count, WKB_POINT_BYTES), dtype=np.uint8)
    data[:, 0] = 1
    data[:, 1:5] = np.frombuffer(np.uint32(1).astype("<u4").tobytes(), dtype=np.uint8)
    data[:, 5:13] = np.ascontiguousarray(x, dtype="<f8").view(np.uint8).reshape(count, 8)
    data[:, 13:] = np.ascontiguousarray(y, dtype="<f8").view(np.uint8).reshape(count, 8)
    offsets = np.arange(0, (count + 1) * WKB_POINT_BYTES, WKB_POINT_BYTES, dtype=np.int32)
    return pa.Array.from_buffers(pa.binary(), count, [None, pa.py_buffer(offsets), pa.py_buffer(data)])


def frame_as_arrow(frame: pandas.DataFrame) -> pyarrow.Table:
    """A DataFrame as Arrow, its geometry columns (a GeoDataFrame's) as WKB."""
    import pandas as pd
    import pyarrow as pa

    geometry = [i for i, dtype in enumerate(frame.dtypes) if str(dtype) == "geometry"]
    if not geometry:
        return pa.Table.from_pandas(frame, preserve_index=False)
    shapely = require("shapely", "geo", "geometry columns")
    others = pd.DataFrame(frame, copy=False).iloc[:, [i for i in range(frame.shape[1]) if i not in geometry]]
    table = pa.Table.from_pandas(others, preserve_index=False)
    for i in geometry:  # typed, so that no rows at all still make a binary column
        wkb = pa.array(shapely.to_wkb(np.asarray(frame.iloc[:, i].values)), pa.binary())
        table = table.add_column(i, str(frame.columns[i]), wkb)
    return table
