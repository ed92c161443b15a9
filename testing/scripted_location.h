#pragma once

// Location for tests: a provider whose fixes follow a script over the platform clock (so a test
// that advances a ManualClock walks through the script), and a guard that installs a provider and
// the service settings for its lifetime and restores the previous ones. Any thread may read the
// provider; the script is written by the test.

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/location.h"

namespace testing_support {

class ScriptedLocationProvider final : public platform::LocationProvider {
 public:
  using TimePoint = platform::Clock::TimePoint;

  // From `from` on (platform clock), until a later entry, the provider has `fix`; nothing
  // means no fix. Before the first entry there is no fix.
  void at(TimePoint from, std::optional<platform::Location> fix);
  // The provider has `fix` at every time (the script is replaced by this one entry).
  void always(std::optional<platform::Location> fix);

  [[nodiscard]] std::optional<platform::Location> currentLocation() const override;
  // Probe: how often currentLocation() was asked.
  [[nodiscard]] int reads() const;

 private:
  mutable std::mutex m_mutex;
  std::map<TimePoint, std::optional<platform::Location>> m_script;
  mutable int m_reads = 0;
};

class LocationServiceGuard {
 public:
  explicit LocationServiceGuard(
      std::shared_ptr<const platform::LocationProvider> provider, bool servicesEnabled = true,
      int authorizationStatus = platform::authorization_status::kAuthorized);
  ~LocationServiceGuard();
  LocationServiceGuard(const LocationServiceGuard&) = delete;
  LocationServiceGuard& operator=(const LocationServiceGuard&) = delete;

 private:
  std::shared_ptr<const platform::LocationProvider> m_previousProvider;
  bool m_previousEnabled;
  int m_previousStatus;
};

}  // namespace testing_support
