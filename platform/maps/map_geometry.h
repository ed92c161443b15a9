#pragma once

// The map functions: flat map points for coordinates and the distance in metres between two map
// points. They are C symbols of their own shared library (quillsort_maps), which a host process
// loads into its global symbol scope when it has maps; code that may run without maps looks them
// up by name (dlsym) instead of linking them, and does without when they are absent.
//
// A map point is the coordinate's spherical (Web-)Mercator projection onto a square world
// kMapWorldSize points wide: x grows eastward from longitude -180, y grows southward from the
// north edge. The projection is not clamped to a latitude band (the poles lie at infinite y) and
// is inverted exactly enough for distances, so every coordinate keeps its place.
//
// The distance is the great-circle distance on a sphere of the Earth's mean radius between the
// two coordinates that the points project from. Its error against the ellipsoid is below 0.6 %.
// A point that is not a number gives a distance that is not a number. Both functions keep no
// state and may run on any thread.

#include "platform/location.h"

namespace platform {

struct MapPoint {
  double x = 0;
  double y = 0;
};

inline constexpr double kMapWorldSize = 268435456.0;  // 2^28 map points across.
inline constexpr double kMeanEarthRadiusMeters = 6371008.8;

}  // namespace platform

extern "C" {

platform::MapPoint MKMapPointForCoordinate(platform::Coordinate coordinate);
double MKMetersBetweenMapPoints(platform::MapPoint a, platform::MapPoint b);

// The types of the two functions, for lookups by name.
using MKMapPointForCoordinateFunction = platform::MapPoint(platform::Coordinate);
using MKMetersBetweenMapPointsFunction = double(platform::MapPoint, platform::MapPoint);
}
