#pragma once

// Location helpers: the device's position as one blocking call, and the radius test.
//
// The blocking call runs on any thread but the main thread: it sends the location manager's
// creation, reads and stopping to the main thread and waits for each, and sleeps in between, so
// on the main thread it would keep the manager from ever seeing a new fix. The radius test keeps
// no state and runs on any thread.
//
// The radius test measures with the map functions (platform/maps/map_geometry.h) when the process
// had them in its global symbol scope when this library was loaded, and with a flat-earth
// approximation in whole kilometres otherwise.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/location.h"

class QuillsortSynchronousUserLocator {
 public:
  // The device's position: polls about once a second until a fix with accuracy at most
  // `accuracyMeters` and younger than `maximumAgeSeconds` arrives or `timeoutSeconds` pass (it
  // gives up after timeoutSeconds + 1 sleeps); then the newest fix, good or not, or nothing.
  // Requires: not called on the main thread.
  [[nodiscard]] static std::optional<platform::Location> locationWithAccuracy(
      double accuracyMeters, int maximumAgeSeconds, double timeoutSeconds);

  // How the polling sleeps between reads. The default sleeps in real time; tests install one
  // that moves a settable clock instead. Returns the previous sleeper; an empty one restores the
  // default. For start-up and tests, while no location is being sought.
  using Sleeper = std::function<void(std::chrono::milliseconds)>;
  static Sleeper setSleeper(Sleeper sleeper);

  // Main thread: a locator whose manager is created and updating.
  [[nodiscard]] static std::shared_ptr<QuillsortSynchronousUserLocator> init();

  QuillsortSynchronousUserLocator(const QuillsortSynchronousUserLocator&) = delete;
  QuillsortSynchronousUserLocator& operator=(const QuillsortSynchronousUserLocator&) = delete;

  // Main thread: replaces the locator's copy with the manager's most recent location.
  void copyLocation();
  // Any thread: has copyLocation() run on the main thread, waits, and returns the copy.
  [[nodiscard]] std::optional<platform::Location> location();
  // Main thread: stops the manager's updates.
  void stop();

 private:
  QuillsortSynchronousUserLocator() = default;

  // Created by init() on the main thread and only used there afterwards.
  std::unique_ptr<platform::LocationManager> m_manager;

  std::mutex m_mutex;
  std::optional<platform::Location> m_location;  // Guarded by m_mutex.
};

// Whether `position` lies within `radiusMeters` of `centre`: with the map functions, whether
// their distance is at most the radius (a distance that is not a number is not within); without
// them, the flat-earth test on the radius in whole kilometres, truncated (under 1000 m only the
// centre itself is within).
[[nodiscard]] bool isWithinRadius(platform::Coordinate centre, platform::Coordinate position,
                                  int radiusMeters);

// Test probes for the map functions, which are otherwise looked up once when this library is
// loaded. TEST_lookUpMapFunctions() looks them up again in the process's global scope (after a
// test loaded the map library) and returns whether both were found; TEST_forgetMapFunctions()
// makes the radius test use the fallback. Only while no other thread uses isWithinRadius.
bool TEST_lookUpMapFunctions();
void TEST_forgetMapFunctions();
