/*
 * Finds the device's position by polling a location manager, and tests whether a position lies
 * within a radius. Each poll has the main thread copy the manager's newest fix into the locator,
 * where the calling thread picks it up under a mutex; the loop ends on a good fix or when its poll
 * count reaches the limit. The radius test is separate and uses two map functions found by name,
 * or flat-earth arithmetic when either is missing. The installed sleeper has its own mutex, while
 * the map function pointers have no lock.
 */
#include "model/location.h"

#include <cmath>
#include <thread>
#include <utility>

#include <dlfcn.h>

#include "platform/maps/map_geometry.h"
#include "platform/run_loop.h"

namespace {

struct MapFunctions {
  MKMapPointForCoordinateFunction* mapPointForCoordinate = nullptr;
  MKMetersBetweenMapPointsFunction* metersBetweenMapPoints = nullptr;

  [[nodiscard]] bool present() const {
    return mapPointForCoordinate != nullptr && metersBetweenMapPoints != nullptr;
  }
};

// dlsym with RTLD_DEFAULT searches only images already loaded and loads nothing itself; a name it
// cannot find gives null, which present() then reports.
MapFunctions lookUpMapFunctions() {
  MapFunctions functions;
  functions.mapPointForCoordinate = reinterpret_cast<MKMapPointForCoordinateFunction*>(
      dlsym(RTLD_DEFAULT, "MKMapPointForCoordinate"));
  functions.metersBetweenMapPoints = reinterpret_cast<MKMetersBetweenMapPointsFunction*>(
      dlsym(RTLD_DEFAULT, "MKMetersBetweenMapPoints"));
  return functions;
}

// Looked up when the library is loaded, then only read (the test probes aside).
MapFunctions g_mapFunctions = lookUpMapFunctions();

bool isWithinFlatEarthRadius(platform::Coordinate centre, platform::Coordinate position,
                             int radiusMeters) {
  constexpr double kKilometresPerDegree = 111.13295000282041;
  constexpr double kPi = 3.141592653589793;
  // Whole kilometres, truncated toward zero, as the fallback has always counted them.
  const double d = static_cast<double>(radiusMeters / 1000);

  // Example: 5000 m gives d = 5 and dLat of about 0.045 degrees. At latitude 60 the cosine is 0.5,
  // so dLon doubles to about 0.09.
  const double dLat = d / kKilometresPerDegree;
  if (position.latitude < centre.latitude - dLat || position.latitude > centre.latitude + dLat) {
    return false;
  }
  const double cosine = std::cos(centre.latitude * kPi / 180);
  const double dLon = d / (cosine * kKilometresPerDegree);
  if (position.longitude < centre.longitude - dLon ||
      position.longitude > centre.longitude + dLon) {
    return false;
  }
  // The box lets its corners through, so the distance still decides: 4 km north and 4 km east
  // passes a 5 km box but is about 5.66 km away.
  const double x = (centre.latitude - position.latitude) * kKilometresPerDegree;
  const double y = (centre.longitude - position.longitude) * cosine * kKilometresPerDegree;
  return std::sqrt(y * y + x * x) <= d;
}

// A fix is good when it is valid, at least as accurate as asked and young enough.
bool isGood(const std::optional<platform::Location>& fix, double accuracyMeters,
            int maximumAgeSeconds) {
  if (!fix) return false;
  const double accuracy = fix->horizontalAccuracyMeters;
  // Written as negated comparisons so that an accuracy that is not a number is refused too; a
  // negative accuracy marks an invalid fix.
  if (!(accuracy >= 0) || !(accuracy <= accuracyMeters)) return false;
  const std::chrono::duration<double> age = platform::clock().now() - fix->timestamp;
  return age.count() < maximumAgeSeconds;
}

struct SleeperSetting {
  std::mutex mutex;
  QuillsortSynchronousUserLocator::Sleeper sleeper;
};

// Built on first use, so setSleeper also works during the start-up of other translation units.
SleeperSetting& sleeperSetting() {
  static SleeperSetting setting;
  return setting;
}

void sleepBetweenPolls(std::chrono::milliseconds duration) {
  QuillsortSynchronousUserLocator::Sleeper sleeper;
  {
    auto& setting = sleeperSetting();
    std::lock_guard lock(setting.mutex);
    // Copied under the lock but called after it is released, so a long sleep does not block
    // setSleeper.
    sleeper = setting.sleeper;
  }
  if (sleeper) {
    sleeper(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

}  // namespace

std::optional<platform::Location> QuillsortSynchronousUserLocator::locationWithAccuracy(
    double accuracyMeters, int maximumAgeSeconds, double timeoutSeconds) {
  std::shared_ptr<QuillsortSynchronousUserLocator> locator;
  platform::performOnMainThread([&locator] { locator = init(); }, true);

  int polls = 0;
  auto fix = locator->location();
  while (!isGood(fix, accuracyMeters, maximumAgeSeconds)) {
    sleepBetweenPolls(std::chrono::seconds(1));
    // Checked after the sleep and before the next read: with a timeout of 2 the loop sleeps three
    // times, and the last sleep is followed only by the final read below.
    if (polls >= timeoutSeconds) break;
    ++polls;
    fix = locator->location();
  }

  // Waits for completion because the lambda refers to the local `locator`.
  platform::performOnMainThread([&locator] { locator->stop(); }, true);
  // After a time-out this is the newest fix the manager has, good or not.
  return locator->location();
}

QuillsortSynchronousUserLocator::Sleeper QuillsortSynchronousUserLocator::setSleeper(
    Sleeper sleeper) {
  auto& setting = sleeperSetting();
  std::lock_guard lock(setting.mutex);
  return std::exchange(setting.sleeper, std::move(sleeper));
}

std::shared_ptr<QuillsortSynchronousUserLocator> QuillsortSynchronousUserLocator::init() {
  std::shared_ptr<QuillsortSynchronousUserLocator> locator(new QuillsortSynchronousUserLocator());
  locator->m_manager = platform::LocationManager::create();
  locator->m_manager->startUpdatingLocation();
  return locator;
}

void QuillsortSynchronousUserLocator::copyLocation() {
  auto newest = m_manager->location();
  std::lock_guard lock(m_mutex);
  m_location = std::move(newest);
}

std::optional<platform::Location> QuillsortSynchronousUserLocator::location() {
  // The mutex must not be held here: copyLocation() locks it on the main thread while this thread
  // waits, which would deadlock.
  platform::performOnMainThread([this] { copyLocation(); }, true);
  std::lock_guard lock(m_mutex);
  return m_location;
}

void QuillsortSynchronousUserLocator::stop() { m_manager->stopUpdatingLocation(); }

bool isWithinRadius(platform::Coordinate centre, platform::Coordinate position, int radiusMeters) {
  if (g_mapFunctions.present()) {
    const auto from = g_mapFunctions.mapPointForCoordinate(centre);
    const auto to = g_mapFunctions.mapPointForCoordinate(position);
    const double metres = g_mapFunctions.metersBetweenMapPoints(from, to);
    if (std::isnan(metres)) return false;
    // Compares in metres without truncating, so a radius of 999 stays 999 here but counts as 0 km
    // in the fallback.
    return metres <= static_cast<double>(radiusMeters);
  }
  return isWithinFlatEarthRadius(centre, position, radiusMeters);
}

bool TEST_lookUpMapFunctions() {
  g_mapFunctions = lookUpMapFunctions();
  return g_mapFunctions.present();
}

void TEST_forgetMapFunctions() { g_mapFunctions = MapFunctions{}; }
