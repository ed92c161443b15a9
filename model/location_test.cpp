#include "model/location.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "platform/maps/map_geometry.h"
#include "platform/run_loop.h"
#include "testing/main_loop_thread.h"
#include "testing/manual_clock.h"
#include "testing/scripted_location.h"

namespace {

using namespace std::chrono_literals;
using testing_support::LocationServiceGuard;
using testing_support::MainLoopThread;
using testing_support::ManualClockGuard;
using testing_support::ScriptedLocationProvider;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct RadiusCase {
  const char* name;
  platform::Coordinate centre;
  platform::Coordinate position;
  int radiusMeters;
  bool within;
};

void expectRadiusCases(const std::vector<RadiusCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(isWithinRadius(c.centre, c.position, c.radiusMeters), c.within) << c.name;
  }
}

// The test process does not link the map library, so the radius test falls back as it was set
// up when the library loaded. Only where an earlier test of the same run loaded the map library
// (it stays loaded) is the fallback forced.
class FlatEarthRadiusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (void* loaded = dlopen(QUILLSORT_MAPS_LIBRARY, RTLD_NOW | RTLD_NOLOAD)) {
      dlclose(loaded);
      TEST_forgetMapFunctions();
    }
  }
};

TEST_F(FlatEarthRadiusTest, CountsTheRadiusInWholeKilometres) {
  constexpr double kKilometresPerDegree = 111.13295000282041;
  const platform::Coordinate centre{45, 7};
  const auto north = [&](double kilometres) {
    return platform::Coordinate{centre.latitude + kilometres / kKilometresPerDegree,
                                centre.longitude};
  };
  expectRadiusCases({
      {"500 m: the centre itself", centre, centre, 500, true},
      {"500 m: a hair away", centre, {45.000001, 7}, 500, false},
      {"500 m: 300 m away", centre, north(0.3), 500, false},
      {"1000 m: 0.99 km north", centre, north(0.99), 1000, true},
      {"1999 m: 0.99 km north", centre, north(0.99), 1999, true},
      {"1999 m counts as 1 km: 1.5 km north", centre, north(1.5), 1999, false},
      {"2000 m: 1.5 km north", centre, north(1.5), 2000, true},
      {"negative radius: the centre", centre, centre, -1500, false},
      {"position not a number", centre, {kNaN, 7}, 5000, false},
  });
}

TEST_F(FlatEarthRadiusTest, UsesTheCentresLatitudeForLongitudes) {
  // At latitude 60 a degree of longitude is half as long as one of latitude; the box test lets
  // the corner through, the circle does not.
  constexpr double kKilometresPerDegree = 111.13295000282041;
  const platform::Coordinate centre{60, 10};
  const double dLat = 5 / kKilometresPerDegree;
  const double dLon = 5 / (std::cos(60 * std::numbers::pi / 180) * kKilometresPerDegree);
  expectRadiusCases({
      {"east at 3/4 dLon", centre, {60, 10 + 0.75 * dLon}, 5000, true},
      {"west at 3/4 dLon", centre, {60, 10 - 0.75 * dLon}, 5000, true},
      {"north at 3/4 dLat", centre, {60 + 0.75 * dLat, 10}, 5000, true},
      {"diagonal at both", centre, {60 + 0.75 * dLat, 10 + 0.75 * dLon}, 5000, false},
      {"east past dLon", centre, {60, 10 + 1.01 * dLon}, 5000, false},
  });
}

// Loads the map library into the global scope, as a host with maps does, and looks again.
class MapRadiusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_library = dlopen(QUILLSORT_MAPS_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(m_library, nullptr) << dlerror();
    ASSERT_TRUE(TEST_lookUpMapFunctions());
  }
  void TearDown() override {
    TEST_forgetMapFunctions();
    if (m_library != nullptr) dlclose(m_library);
  }

 private:
  void* m_library = nullptr;
};

TEST_F(MapRadiusTest, MeasuresInMetresWithTheMapFunctions) {
  const platform::Coordinate centre{48.85, 2.35};
  const double metresPerDegree = platform::kMeanEarthRadiusMeters * std::numbers::pi / 180;
  const auto north = [&](double metres) {
    return platform::Coordinate{centre.latitude + metres / metresPerDegree, centre.longitude};
  };
  expectRadiusCases({
      {"0 m: the centre itself", centre, centre, 0, true},
      {"0 m: one metre away", centre, north(1), 0, false},
      // Exactly at the radius, up to the rounding of the projection (far below a micrometre).
      {"at the radius", centre, north(1000 - 1e-6), 1000, true},
      {"a metre further", centre, north(1001), 1000, false},
      {"a millimetre further", centre, north(1000.001), 1000, false},
      // The fallback would count 500 m as 0 km and refuse this.
      {"under a kilometre", centre, north(300), 500, true},
      {"centre not a number", {kNaN, 2.35}, centre, 1000, false},
  });
}

// Installs a sleeper that moves the manual clock instead of sleeping, and counts the sleeps.
class SleeperGuard {
 public:
  explicit SleeperGuard(testing_support::ManualClock& clock)
      : m_previous(QuillsortSynchronousUserLocator::setSleeper(
            [this, &clock](std::chrono::milliseconds duration) {
              ++m_sleeps;
              clock.advance(duration);
            })) {}
  ~SleeperGuard() { QuillsortSynchronousUserLocator::setSleeper(std::move(m_previous)); }
  SleeperGuard(const SleeperGuard&) = delete;
  SleeperGuard& operator=(const SleeperGuard&) = delete;

  [[nodiscard]] int sleeps() const { return m_sleeps; }

 private:
  int m_sleeps = 0;  // Only the thread that seeks the location sleeps.
  QuillsortSynchronousUserLocator::Sleeper m_previous;
};

// Fails the test when the location manager is read anywhere but on the main thread.
class MainThreadCheckingProvider final : public platform::LocationProvider {
 public:
  explicit MainThreadCheckingProvider(std::shared_ptr<const ScriptedLocationProvider> script)
      : m_script(std::move(script)) {}
  [[nodiscard]] std::optional<platform::Location> currentLocation() const override {
    EXPECT_TRUE(platform::RunLoop::main().isMainThread());
    return m_script->currentLocation();
  }

 private:
  std::shared_ptr<const ScriptedLocationProvider> m_script;
};

const platform::Clock::TimePoint kNow{std::chrono::hours(24 * 365 * 50)};

class LocatorTest : public ::testing::Test {
 protected:
  LocatorTest()
      : m_time(kNow),
        m_sleeper(m_time.clock()),
        m_script(std::make_shared<ScriptedLocationProvider>()),
        m_service(std::make_shared<MainThreadCheckingProvider>(m_script)) {}

  static platform::Location fix(double accuracyMeters, platform::Clock::TimePoint when) {
    return {{51.5, -0.12}, accuracyMeters, when};
  }

  // The clock is installed before the main loop starts reading it and restored after it stops.
  ManualClockGuard m_time;
  MainLoopThread m_loop;
  SleeperGuard m_sleeper;
  std::shared_ptr<ScriptedLocationProvider> m_script;
  LocationServiceGuard m_service;
};

TEST_F(LocatorTest, ReturnsAGoodFixAtOnceAndJudgesAccuracyAndAge) {
  // A good fix ends the polling before any sleep; any other polls until the time-out (6 sleeps
  // for 5 s) and is returned all the same.
  const struct {
    const char* name;
    double accuracyMeters;
    std::chrono::seconds age;
    int sleeps;
  } cases[] = {
      {"accurate and fresh", 50, 0s, 0},
      {"accuracy exactly as asked", 100, 0s, 0},
      {"accuracy worse than asked", 100.5, 0s, 6},
      {"invalid fix", -1, 0s, 6},
      {"just young enough", 50, 299s, 0},
      // The age keeps growing while the locator sleeps.
      {"exactly the maximum age", 50, 300s, 6},
      {"400 seconds old", 50, 400s, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int sleepsBefore = m_sleeper.sleeps();
    const auto start = m_time.clock().now();
    m_script->always(fix(c.accuracyMeters, start - c.age));
    const auto found = QuillsortSynchronousUserLocator::locationWithAccuracy(100, 300, 5);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->horizontalAccuracyMeters, c.accuracyMeters);
    EXPECT_EQ(found->timestamp, start - c.age);
    EXPECT_EQ(m_sleeper.sleeps() - sleepsBefore, c.sleeps);
  }
}

TEST_F(LocatorTest, PollsOnceASecondUntilAGoodFixArrives) {
  m_script->at(kNow, fix(5000, kNow));
  m_script->at(kNow + 3s, fix(20, kNow + 3s));
  const auto found = QuillsortSynchronousUserLocator::locationWithAccuracy(100, 300, 5);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->horizontalAccuracyMeters, 20);
  EXPECT_EQ(m_sleeper.sleeps(), 3);
}

TEST_F(LocatorTest, GivesUpAfterTheTimeOutPlusOneSleepsWithNothing) {
  const struct {
    double timeoutSeconds;
    int sleeps;
  } cases[] = {{5, 6}, {0, 1}, {2.5, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeoutSeconds);
    const int sleepsBefore = m_sleeper.sleeps();
    EXPECT_FALSE(QuillsortSynchronousUserLocator::locationWithAccuracy(100, 300, c.timeoutSeconds));
    EXPECT_EQ(m_sleeper.sleeps() - sleepsBefore, c.sleeps);
  }
}

TEST_F(LocatorTest, AStoppedLocatorKeepsItsLastCopyAndReadsNoMore) {
  m_script->always(fix(10, kNow));
  std::shared_ptr<QuillsortSynchronousUserLocator> locator;
  m_loop.runOnMain([&] { locator = QuillsortSynchronousUserLocator::init(); });
  ASSERT_TRUE(locator->location());
  m_loop.runOnMain([&] { locator->stop(); });
  m_script->always(std::nullopt);
  const int readsAfterStop = m_script->reads();
  const auto kept = locator->location();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->horizontalAccuracyMeters, 10);
  EXPECT_EQ(m_script->reads(), readsAfterStop);
}

}  // namespace
