/*
 * Answers location queries from a time-keyed map, looked up by the platform clock's current time.
 * The guard swaps the provider and two service settings in and later back out.
 */
#include "testing/scripted_location.h"

#include <iterator>
#include <utility>

namespace testing_support {

void ScriptedLocationProvider::at(TimePoint from, std::optional<platform::Location> fix) {
  std::lock_guard lock(m_mutex);
  m_script[from] = fix;
}

void ScriptedLocationProvider::always(std::optional<platform::Location> fix) {
  std::lock_guard lock(m_mutex);
  m_script.clear();
  // The earliest possible key, so no clock reading falls before it.
  m_script[TimePoint::min()] = fix;
}

std::optional<platform::Location> ScriptedLocationProvider::currentLocation() const {
  const auto now = platform::clock().now();
  std::lock_guard lock(m_mutex);
  ++m_reads;
  // Finds the first entry later than now; the one before it applies. With entries at 10 and 20,
  // time 15 and time 10 both use the entry at 10, while time 5 has none.
  auto next = m_script.upper_bound(now);
  if (next == m_script.begin()) return std::nullopt;
  return std::prev(next)->second;
}

int ScriptedLocationProvider::reads() const {
  std::lock_guard lock(m_mutex);
  return m_reads;
}

LocationServiceGuard::LocationServiceGuard(
    std::shared_ptr<const platform::LocationProvider> provider, bool servicesEnabled,
    int authorizationStatus)
    : m_previousProvider(platform::setLocationProvider(std::move(provider))),
      m_previousEnabled(platform::setLocationServicesEnabled(servicesEnabled)),
      m_previousStatus(platform::setAuthorizationStatus(authorizationStatus)) {}

LocationServiceGuard::~LocationServiceGuard() {
  // Undone in the reverse of the order in which the constructor installed them.
  platform::setAuthorizationStatus(m_previousStatus);
  platform::setLocationServicesEnabled(m_previousEnabled);
  platform::setLocationProvider(std::move(m_previousProvider));
}

}  // namespace testing_support
