#include "platform/maps/map_geometry.h"

#include <cmath>
#include <numbers>

namespace {

using platform::kMapWorldSize;

constexpr double kPi = std::numbers::pi;

double radians(double degrees) { return degrees * kPi / 180; }

platform::Coordinate coordinateForMapPoint(platform::MapPoint point) {
  const double longitude = point.x / kMapWorldSize * 360 - 180;
  // The inverse of y = (1/2 - ln(tan(pi/4 + phi/2)) / (2 pi)) * size; it gives +-90 degrees for
  // the infinite y of the poles.
  const double t = kPi * (1 - 2 * point.y / kMapWorldSize);
  const double latitude = (2 * std::atan(std::exp(t)) - kPi / 2) * 180 / kPi;
  return {latitude, longitude};
}

}  // namespace

extern "C" {

platform::MapPoint MKMapPointForCoordinate(platform::Coordinate coordinate) {
  const double x = (coordinate.longitude + 180) / 360 * kMapWorldSize;
  const double phi = radians(coordinate.latitude);
  const double y = (0.5 - std::log(std::tan(kPi / 4 + phi / 2)) / (2 * kPi)) * kMapWorldSize;
  return {x, y};
}

double MKMetersBetweenMapPoints(platform::MapPoint a, platform::MapPoint b) {
  const auto from = coordinateForMapPoint(a);
  const auto to = coordinateForMapPoint(b);
  // Haversine: well conditioned for the short distances rules use, and exact at zero.
  const double phi1 = radians(from.latitude);
  const double phi2 = radians(to.latitude);
  const double sinHalfDeltaPhi = std::sin((phi2 - phi1) / 2);
  const double sinHalfDeltaLambda = std::sin(radians(to.longitude - from.longitude) / 2);
  double h = sinHalfDeltaPhi * sinHalfDeltaPhi +
             std::cos(phi1) * std::cos(phi2) * sinHalfDeltaLambda * sinHalfDeltaLambda;
  if (h > 1) h = 1;  // Rounding near antipodes; a NaN passes through.
  return 2 * platform::kMeanEarthRadiusMeters * std::asin(std::sqrt(h));
}
}
