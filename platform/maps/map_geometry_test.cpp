/*
 * Checks the projection at known points and the distances measured through it, so each distance
 * also exercises the inverse projection.
 */
#include "platform/maps/map_geometry.h"

#include <cmath>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>

namespace {

double metresBetween(platform::Coordinate a, platform::Coordinate b) {
  return MKMetersBetweenMapPoints(MKMapPointForCoordinate(a), MKMapPointForCoordinate(b));
}

TEST(MapGeometryTest, ProjectsOntoTheWorldSquare) {
  const auto centre = MKMapPointForCoordinate({0, 0});
  EXPECT_DOUBLE_EQ(centre.x, platform::kMapWorldSize / 2);
  EXPECT_DOUBLE_EQ(centre.y, platform::kMapWorldSize / 2);
  // At this latitude the projection's y reaches 0, which makes the world a square.
  const auto northWest = MKMapPointForCoordinate({85.0511287798066, -180});
  EXPECT_NEAR(northWest.x, 0, 1e-6);
  EXPECT_NEAR(northWest.y, 0, 1e-3);
}

TEST(MapGeometryTest, MeasuresGreatCircleDistances) {
  // The arc of one degree on the sphere: 6371008.8 * pi / 180, about 111,195 m.
  const double metresPerDegree = platform::kMeanEarthRadiusMeters * std::numbers::pi / 180;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A tolerance of 0 demands an exact zero for the same place. Across the date line the longitudes
  // differ by 359 degrees, yet the expected arc is one degree.
  const struct {
    const char* name;
    platform::Coordinate from;
    platform::Coordinate to;
    double metres;
    double tolerance;
  } cases[] = {
      {"same place", {48.85, 2.35}, {48.85, 2.35}, 0, 0},
      {"one degree north", {10, 20}, {11, 20}, metresPerDegree, 1e-3},
      {"one degree along the equator", {0, 20}, {0, 21}, metresPerDegree, 1e-3},
      {"across the date line", {0, 179.5}, {0, -179.5}, metresPerDegree, 1e-3},
      {"pole to pole", {90, 0}, {-90, 0}, 180 * metresPerDegree, 1e-3},
      {"past the projection's band", {88, 0}, {89, 0}, metresPerDegree, 1e-3},
      {"Paris to London", {48.8566, 2.3522}, {51.5072, -0.1276}, 343'900, 1'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(metresBetween(c.from, c.to), c.metres, c.tolerance);
    // The distance must not depend on the direction.
    EXPECT_NEAR(metresBetween(c.to, c.from), c.metres, c.tolerance);
  }
  EXPECT_TRUE(std::isnan(metresBetween({nan, 0}, {0, 0})));
  EXPECT_TRUE(std::isnan(metresBetween({0, 0}, {0, nan})));
}

}  // namespace
