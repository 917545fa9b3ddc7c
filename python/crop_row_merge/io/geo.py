"""GIS files: points tables read from GeoPackage, Shapefile, FlatGeobuf and GeoJSON through
pyogrio's Arrow reader, and merged points or a field's points written with their geometry and CRS:
GeoParquet's `geo` metadata, GeoPackage through pyogrio, WKT text for CSV. On the disk or in a
store (see storage), where GDAL, which opens files by name, reads from bytes or local copies and
writes a local file that is uploaded whole."""

from __future__ import annotations

import contextlib
import io
import json
import pathlib
import warnings
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np

from .._columns import GEOMETRY
from .._errors import FieldError
from .._extras import require
from .._geometry import wkb_points
from .storage import Location, StoredPath, entries, local_copies, opened, read_whole

if TYPE_CHECKING:
    import pyarrow
    import pyproj

    from .._field import Field

# The GIS formats a points table may come in, by suffix, with their GDAL drivers.
GIS_DRIVERS = {".gpkg": "GPKG", ".shp": "ESRI Shapefile", ".fgb": "FlatGeobuf", ".geojson": "GeoJSON"}
# A shapefile's other files, which hold its columns, its index and its CRS.
SHAPEFILE_PARTS = (".shx", ".dbf", ".prj", ".cpg")
GEOPARQUET_VERSION = "1.1.0"
# A GeoJSON file's head and tail, where its top-level "type" lies.
GEOJSON_LOOK = 1 << 16
GPKG_LAYER = "points"


def read_gis(path: Location, contents: bytes | None = None) -> pyarrow.Table:
    """A GIS file's points as Arrow, their geometry as WKB tagged with its CRS (pyogrio's Arrow
    reader: ten times faster than a GeoDataFrame, and the columns keep their own types). A file in
    a store is read from its bytes (`contents`, where they were fetched already); a Shapefile,
    whose parts GDAL opens by name, from copies of them on this machine."""
    pyogrio = require("pyogrio", "geo", f"reading {path.name}")
    if path.suffix == ".geojson":
        check_feature_collection(path, contents)
    try:
        with gis_source(path, contents) as source, warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # GDAL's remarks on a file it reads all the same
            _, table = pyogrio.read_arrow(source)
    except (pyogrio.errors.DataSourceError, pyogrio.errors.DataLayerError, pyogrio.errors.FieldError,
            pyogrio.errors.GeometryError, pyogrio.errors.CRSError, OSError) as error:
        raise FieldError(f"cannot read {path}: {str(error).splitlines()[0] if str(error) else error}") from error
    return table


@contextlib.contextmanager
def gis_source(path: Location, contents: bytes | None) -> Iterator[pathlib.Path | bytes]:
    """What pyogrio reads a GIS file from: its path on the disk, its bytes from a store, or for a
    Shapefile in a store the local copies of its parts."""
    if isinstance(path, pathlib.Path):
        yield path
    elif path.suffix == ".shp":
        with local_copies(shapefile_parts(path)) as copies:
            yield copies[0]
    else:
        yield contents if contents is not None else read_whole([path])[0]


def check_feature_collection(path: Location, contents: bytes | None = None) -> None:
    """A GeoJSON file of points is a FeatureCollection: GDAL also reads a lone Feature or geometry as
    one feature, which is no field. Its top-level "type" lies at its head or at its tail."""
    with (io.BytesIO(contents) if contents is not None else opened(path)) as file:
        head = file.read(GEOJSON_LOOK)
        size = file.seek(0, 2)
        file.seek(max(size - GEOJSON_LOOK, len(head)))
        tail = file.read()
    if b'"FeatureCollection"' not in head + tail:
        raise FieldError(f"{path} is no GeoJSON FeatureCollection; a field's points are the features of one")


def gis_files(path: Location) -> list[Location]:
    """A GIS file and the files it is read with: a shapefile's other parts."""
    if path.suffix.lower() != ".shp":
        return [path]
    if isinstance(path, StoredPath):
        return list(shapefile_parts(path))
    parts = (path.with_name(path.stem + suffix) for suffix in SHAPEFILE_PARTS)
    return [path, *(part for part in parts if part.exists())]


def shapefile_parts(path: StoredPath) -> list[StoredPath]:
    """A shapefile in a store and those of its other parts that its prefix holds, from one listing."""
    held = entries(path.parent)
    return [path, *(path.with_name(path.stem + suffix) for suffix in SHAPEFILE_PARTS
                    if path.stem + suffix in held)]


@dataclass(frozen=True)
class GeoOutput:
    """How points are written with their geometry: the name of its column (made from x and y where
    the points have none, `made`), their CRS, and the x and y of the rows written."""

    name: str
    made: bool
    crs: pyproj.CRS | None
    x: np.ndarray
    y: np.ndarray

    def metadata(self, rows: np.ndarray) -> bytes:
        """GeoParquet's `geo` metadata for the points at `rows`: a missing `crs` would mean
        degrees, so it is written always (null where the CRS is unknown)."""
        x, y = self.x[rows], self.y[rows]
        bbox = [float(x.min()), float(y.min()), float(x.max()), float(y.max())] if len(rows) else []
        column: dict[str, Any] = {
            "encoding": "WKB", "geometry_types": ["Point"],
            "crs": None if self.crs is None else self.crs.to_json_dict(),
        }
        if bbox:
            column["bbox"] = bbox
        return json.dumps({"version": GEOPARQUET_VERSION, "primary_column": self.name, "columns": {self.name: column}},
                          separators=(",", ":")).encode()


def geo_output(field: Field) -> GeoOutput | None:
    """How the field's points are written with their geometry, or None where they have neither a
    geometry column nor a CRS."""
    points = field.points
    if points.geometry is not None:
        return GeoOutput(points.geometry.name, False, field.crs, points.geometry.x, points.geometry.y)
    if field.crs is None:
        return None
    read = points.layout.read
    if len(read) < 4 or None in read[2:4]:
        return None
    name = GEOMETRY
    while name in points.names:
        name = f"_{name}"
    return GeoOutput(name, True, field.crs, *(points.values(position) for position in read[2:4]))


def with_geometry(take: Callable[[np.ndarray], pyarrow.Table], output: GeoOutput, suffix: str,
                  rows: np.ndarray) -> Callable[[np.ndarray], pyarrow.Table]:
    """`take` (the points at any rows, as Arrow) for an output of `suffix` that writes the points at
    `rows` with their geometry (see geometry_table)."""
    metadata = output.metadata(rows) if suffix == ".parquet" else None
    return lambda at: geometry_table(take(at), output, suffix, at, metadata)


def geometry_table(table: pyarrow.Table, output: GeoOutput, suffix: str, at: np.ndarray,
                   metadata: bytes | None = None) -> pyarrow.Table:
    """The points at `at` as Arrow, `table`, with their geometry as an output of `suffix` holds it:
    WKB (made from x and y where the points have none), with GeoParquet's `metadata`; WKT in CSV,
    where points without a geometry column keep their x and y columns alone. The user's own
    WKB is written as it came."""
    import pyarrow as pa

    if output.made:
        if suffix != ".csv":
            table = table.append_column(output.name, wkb_points(output.x[at], output.y[at]))
    else:
        position = table.schema.get_field_index(output.name)
        text = pa.types.is_string(table.schema.field(position).type)
        if suffix == ".csv" and not text:
            table = table.set_column(position, output.name, wkt_points(output.x[at], output.y[at]))
        elif suffix != ".csv" and text:
            table = table.set_column(position, output.name, wkb_points(output.x[at], output.y[at]))
    if metadata is not None:
        table = table.replace_schema_metadata({**(table.schema.metadata or {}), b"geo": metadata})
    return table


def wkt_points(x: np.ndarray, y: np.ndarray) -> pyarrow.Array:
    """Points as WKT, each number in the shortest form that reads back exactly, as Arrow formats it."""
    import pyarrow as pa
    import pyarrow.compute as pc

    texts = [pc.cast(pa.array(values, pa.float64()), pa.string()) for values in (x, y)]
    return pc.binary_join_element_wise("POINT (", texts[0], " ", texts[1], ")", "")


def write_gpkg(temporary: pathlib.Path, schema: pyarrow.Schema, slices: Iterable[pyarrow.Table],
               output: GeoOutput | None) -> None:
    """Points as a GeoPackage layer, their geometry column keeping its name, with their CRS."""
    import pyarrow as pa

    pyogrio = require("pyogrio", "geo", "writing GeoPackage")
    if output is None:
        raise FieldError(f"{temporary.name}: a GeoPackage holds geometry, and these points have neither a "
                         "geometry column nor a CRS to make one from x and y")
    schema = schema.remove_metadata()
    batches = (batch for part in slices for batch in part.replace_schema_metadata(None).to_batches())
    reader = pa.RecordBatchReader.from_batches(schema, batches)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # the temporary name's suffix, which GDAL remarks on
        pyogrio.write_arrow(reader, temporary, driver="GPKG", layer=GPKG_LAYER, geometry_name=output.name,
                            geometry_type="Point", crs=None if output.crs is None else output.crs.to_wkt(),
                            layer_options={"GEOMETRY_NAME": output.name})


def gpkg_rows(source: Any) -> int:
    """The features of a GeoPackage, from its path or a file open to read."""
    pyogrio = require("pyogrio", "geo", "reading GeoPackage outputs")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return int(pyogrio.read_info(source)["features"])
