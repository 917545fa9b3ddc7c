"""A field's coordinate reference system (CRS): read from what its points, its files or its user
say, and the frame in metres that its merge decides in. A CRS projected in metres at a scale near 1
(UTM, national grids) is that frame itself; one in feet is converted to metres; degrees, or a
projection whose scale on the ground is far from 1 (Web Mercator), are projected to the field's own
UTM zone. Only the decisions are made there: every output coordinate stays the user's own. A field
without a CRS whose coordinates look like degrees is warned about."""

from __future__ import annotations

import json
import math
import warnings
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np

from ._errors import FieldError, FieldWarning
from ._extras import require

if TYPE_CHECKING:
    import pyproj

# A projection whose scale at the field differs from 1 by more than this decides in a UTM zone:
# 1% of a 0.1 m tolerance is a millimetre.
SCALE_SLACK = 0.01
# Coordinates within these bounds, spanning less than DEGREES_SPAN, look like degrees: a field of
# a few kilometres spans a few hundredths of a degree, and no field in metres is so small.
LONGITUDE, LATITUDE = 180.0, 90.0
DEGREES_SPAN = 2.0
DEGREES_HINT = "--crs EPSG:4326"


def read_crs(value: Any, what: str) -> pyproj.CRS:
    """A CRS from anything pyproj reads ("EPSG:32632", PROJJSON, WKT, a pyproj CRS); `what` names
    where it came from when it cannot be read."""
    pyproj = require("pyproj", "geo", "a coordinate reference system")
    try:
        if isinstance(value, dict):  # PROJJSON, as GeoParquet and GeoArrow hold it
            return pyproj.CRS.from_json_dict(value)
        return pyproj.CRS.from_user_input(value)
    except (pyproj.exceptions.CRSError, TypeError, ValueError) as error:
        shown = value if isinstance(value, str) else json.dumps(value)[:80] if isinstance(value, dict) else repr(value)
        raise FieldError(f"{what}: the CRS {shown!r} cannot be read ({str(error).splitlines()[0]})") from None


def crs_name(crs: pyproj.CRS) -> str:
    """A CRS as messages name it: its authority's code where it has one, else its name."""
    found = crs.to_authority(min_confidence=70)
    return f"{found[0]}:{found[1]}" if found else crs.name


def same_crs(first: pyproj.CRS, second: pyproj.CRS) -> bool:
    """Whether two CRSs are one, whatever the order they name their axes in (GIS files give x as
    longitude, which EPSG:4326 names second) and whether one is only an EPSG code."""
    if first.equals(second, ignore_axis_order=True):
        return True
    codes = first.to_authority(min_confidence=70), second.to_authority(min_confidence=70)
    return codes[0] is not None and codes[0] == codes[1]


def field_crs(given: Any, own: Any, source: str) -> pyproj.CRS | None:
    """The CRS of a field: its points' or files' own, `own`, or the one its user gave where they
    have none; a given one that contradicts their own is refused."""
    given_crs = None if given is None else read_crs(given, "the CRS given")
    own_crs = None if own is None else read_crs(own, source)
    if given_crs is not None and own_crs is not None and not same_crs(given_crs, own_crs):
        raise FieldError(
            f"{source}: the CRS given, {crs_name(given_crs)}, contradicts the points' own, {crs_name(own_crs)}; "
            "leave it out, or reproject the points first"
        )
    return own_crs if own_crs is not None else given_crs


def projjson(crs: pyproj.CRS) -> str:
    return str(crs.to_json())


@dataclass(frozen=True)
class MetricFrame:
    """Where a field's merge decides: its coordinates times `metres_per_unit`, or through
    `transformer` into `target`, a UTM zone; neither where the field is in metres already (or has
    no CRS)."""

    metres_per_unit: float = 1.0
    transformer: Any = None
    target: Any = None

    @property
    def identity(self) -> bool:
        return self.transformer is None and self.metres_per_unit == 1.0

    def to_metres(self, x: np.ndarray, y: np.ndarray) -> None:
        """Moves contiguous float64 x and y into the frame, in place."""
        if self.transformer is not None:
            self.transform(x, y, "FORWARD")
        elif self.metres_per_unit != 1.0:
            x *= self.metres_per_unit
            y *= self.metres_per_unit

    def from_metres(self, x: np.ndarray, y: np.ndarray) -> None:
        """Moves contiguous float64 x and y from the frame back into the field's CRS, in place."""
        if self.transformer is not None:
            self.transform(x, y, "INVERSE")
        elif self.metres_per_unit != 1.0:
            x /= self.metres_per_unit
            y /= self.metres_per_unit

    def transform(self, x: np.ndarray, y: np.ndarray, direction: str) -> None:
        # PROJ gives infinity for NaN; a point with a NaN coordinate must stay one, since the
        # merge drops it at any trim.
        missing = np.isnan(x) | np.isnan(y)
        self.transformer.transform(x, y, inplace=True, direction=direction)
        if missing.any():
            x[missing] = np.nan
            y[missing] = np.nan

    def pairs_to_metres(self, matrix: np.ndarray, x_columns: list[int]) -> np.ndarray:
        """A copy of `matrix` with each pair of columns x, x + 1 in the frame."""
        if self.identity or not x_columns:
            return matrix
        moved = np.array(matrix, dtype=np.float64, order="F")
        for column in x_columns:
            self.to_metres(moved[:, column], moved[:, column + 1])
        return moved


NO_CHANGE = MetricFrame()


def metric_frame(crs: pyproj.CRS | None, x: np.ndarray, y: np.ndarray) -> MetricFrame:
    """The frame a field of points x, y in `crs` decides in (see the module's docstring); a field
    without a CRS is warned about when its coordinates look like degrees."""
    finite = np.isfinite(x) & np.isfinite(y)
    if not finite.all():  # copies of x and y only where some point lies nowhere
        x, y = x[finite], y[finite]
    if crs is None:
        if len(x) and looks_like_degrees(x, y):
            warnings.warn(degrees_warning(x, y), FieldWarning, stacklevel=stack_level())
        return NO_CHANGE
    horizontal = crs.sub_crs_list[0] if crs.is_compound else crs
    if not len(x):
        return NO_CHANGE  # nothing to decide
    if horizontal.is_geographic:
        return utm_frame(crs, horizontal, x, y)
    if not horizontal.is_projected:
        raise FieldError(f"the CRS {crs_name(crs)} is neither geographic nor projected; x and y need one that is")
    metres = float(horizontal.axis_info[0].unit_conversion_factor)
    if abs(ground_scale(horizontal, x, y) - 1.0) > SCALE_SLACK:
        return utm_frame(crs, horizontal, x, y)
    return MetricFrame(metres_per_unit=metres)


def looks_like_degrees(x: np.ndarray, y: np.ndarray) -> bool:
    low_x, high_x, low_y, high_y = x.min(), x.max(), y.min(), y.max()
    return bool(-LONGITUDE <= low_x and high_x <= LONGITUDE and -LATITUDE <= low_y and high_y <= LATITUDE
                and max(high_x - low_x, high_y - low_y) < DEGREES_SPAN)


def degrees_warning(x: np.ndarray, y: np.ndarray) -> str:
    span = max(x.max() - x.min(), y.max() - y.min())
    return (
        f"the points' x and y look like degrees of longitude and latitude (x from {x.min():.10g} to {x.max():.10g}, "
        f"y from {y.min():.10g} to {y.max():.10g}, spanning {span:.3g}), but the field has no CRS, so tolerance, "
        f"max_gap and max_offset are taken in those units; if they are degrees, say so with {DEGREES_HINT} "
        "(crs='EPSG:4326' in Python), and they are taken in metres"
    )


def stack_level() -> int:
    from ._checks import stack_level_outside_package

    return stack_level_outside_package() + 1


def geodetic(horizontal: pyproj.CRS, x: np.ndarray, y: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Longitude and latitude of points of a CRS, on its own datum."""
    pyproj = require("pyproj", "geo", "a coordinate reference system")
    if horizontal.is_geographic:
        return x, y
    to_degrees = pyproj.Transformer.from_crs(horizontal, horizontal.geodetic_crs, always_xy=True)
    longitude, latitude = to_degrees.transform(x, y)
    return np.asarray(longitude), np.asarray(latitude)


def centre(x: np.ndarray, y: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    return np.array([(x.min() + x.max()) / 2]), np.array([(y.min() + y.max()) / 2])


def ground_scale(horizontal: pyproj.CRS, x: np.ndarray, y: np.ndarray) -> float:
    """The projection's scale at the field's centre, the one farther from 1 of its two directions."""
    pyproj = require("pyproj", "geo", "a coordinate reference system")
    longitude, latitude = geodetic(horizontal, *centre(x, y))
    factors = pyproj.Proj(horizontal).get_factors(longitude, latitude)
    scales = [float(factors.meridional_scale[0]), float(factors.parallel_scale[0])]
    if not all(math.isfinite(scale) for scale in scales):
        raise FieldError(f"the CRS {crs_name(horizontal)} does not reach the field's points")
    return max(scales, key=lambda scale: abs(scale - 1.0))


def utm_frame(crs: pyproj.CRS, horizontal: pyproj.CRS, x: np.ndarray, y: np.ndarray) -> MetricFrame:
    """The frame of the UTM zone of the field's centre, as GeoPandas' estimate_utm_crs finds it."""
    pyproj = require("pyproj", "geo", "a coordinate reference system")
    from pyproj.aoi import AreaOfInterest
    from pyproj.database import query_utm_crs_info

    longitude, latitude = (float(value[0]) for value in geodetic(horizontal, *centre(x, y)))
    if not (math.isfinite(longitude) and abs(latitude) <= LATITUDE):
        raise FieldError(f"the field's points lie outside the CRS {crs_name(crs)}")
    zones = query_utm_crs_info(datum_name="WGS 84", area_of_interest=AreaOfInterest(
        west_lon_degree=longitude, south_lat_degree=latitude, east_lon_degree=longitude, north_lat_degree=latitude))
    if not zones:
        raise FieldError(f"no UTM zone covers the field's centre ({longitude:.6f}, {latitude:.6f})")
    target = pyproj.CRS.from_authority(zones[0].auth_name, zones[0].code)
    return MetricFrame(transformer=pyproj.Transformer.from_crs(horizontal, target, always_xy=True), target=target)
