#pragma once

// The location service: a location manager that runs on the main run loop, fed by a provider the
// host chooses (a fixed position, a scripted provider in tests, a desktop service). Managers are
// created, started, read and stopped on the main thread.

#include <memory>
#include <optional>

#include "platform/clock.h"

namespace platform {

struct Coordinate {
  double latitude = 0;
  double longitude = 0;
};

struct Location {
  Coordinate coordinate;
  double horizontalAccuracyMeters = -1;  // Negative marks an invalid fix.
  Clock::TimePoint timestamp;
};

class LocationManager {
 public:
  virtual ~LocationManager() = default;

  // Main thread. A new manager over the installed provider.
  [[nodiscard]] static std::unique_ptr<LocationManager> create();
  // Whether location services are on. Any thread.
  [[nodiscard]] static bool locationServicesEnabled();
  // 0 not determined, 1 restricted, 2 denied, 3 authorised. Any thread.
  [[nodiscard]] static int authorizationStatus();

  virtual void startUpdatingLocation() = 0;
  virtual void stopUpdatingLocation() = 0;
  // The most recent location the manager has, or nothing.
  [[nodiscard]] virtual std::optional<Location> location() const = 0;
};

}  // namespace platform
