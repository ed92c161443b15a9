#pragma once

// The location service: location managers fed by one provider that the host installs (a fixed
// position, a scripted provider in tests, a desktop service). A manager only reports what the
// provider has: while its updates run, each read of location() takes the provider's newest fix
// and keeps it, so the manager's most recent location survives stopUpdatingLocation().
//
// Managers are created, started, read and stopped on the main thread (they also tolerate other
// threads: each guards its state with its own lock). The provider and the service settings are
// process-wide; they are set at start-up and by tests, and may be read from any thread.
//
// Without a provider there is nothing to locate with, so location services report themselves
// switched off. A manager delivers no fix while services are off or the authorisation status is
// restricted (1) or denied (2); there is no permission prompt here, so "not determined" (0)
// delivers like "authorised" (3).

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

// Where fixes come from. Called on whichever thread reads a manager (the main thread).
class LocationProvider {
 public:
  virtual ~LocationProvider() = default;
  // The newest fix the provider has, or nothing.
  [[nodiscard]] virtual std::optional<Location> currentLocation() const = 0;
};

// A provider that is always at one place: each fix has the given coordinate and accuracy and is
// stamped with the platform clock's current time.
class FixedLocationProvider final : public LocationProvider {
 public:
  FixedLocationProvider(Coordinate coordinate, double horizontalAccuracyMeters)
      : m_coordinate(coordinate), m_accuracyMeters(horizontalAccuracyMeters) {}
  [[nodiscard]] std::optional<Location> currentLocation() const override;

 private:
  const Coordinate m_coordinate;
  const double m_accuracyMeters;
};

// Installs `provider` (null: none) for every manager, existing and new; returns the previous one.
std::shared_ptr<const LocationProvider> setLocationProvider(
    std::shared_ptr<const LocationProvider> provider);

// The authorisation states of LocationManager::authorizationStatus().
namespace authorization_status {
inline constexpr int kNotDetermined = 0;
inline constexpr int kRestricted = 1;
inline constexpr int kDenied = 2;
inline constexpr int kAuthorized = 3;
}  // namespace authorization_status

// The user's switch for location services (on when never set; still reported off while no
// provider is installed) and the application's authorisation status (authorised when never set).
// Each returns the previous value.
bool setLocationServicesEnabled(bool enabled);
int setAuthorizationStatus(int status);

class LocationManager {
 public:
  virtual ~LocationManager() = default;

  // Main thread. A new manager over the installed provider.
  [[nodiscard]] static std::unique_ptr<LocationManager> create();
  // Whether location services are on (the switch is on and a provider is installed). Any thread.
  [[nodiscard]] static bool locationServicesEnabled();
  // 0 not determined, 1 restricted, 2 denied, 3 authorised. Any thread.
  [[nodiscard]] static int authorizationStatus();

  virtual void startUpdatingLocation() = 0;
  virtual void stopUpdatingLocation() = 0;
  // The most recent location the manager has, or nothing.
  [[nodiscard]] virtual std::optional<Location> location() const = 0;
};

}  // namespace platform
