/*
 * Keeps one process-wide provider, on/off switch and authorisation status, and hands out managers
 * that pull from them when read. Nothing is pushed: starting a manager only sets a flag, and
 * location() then asks the provider or falls back to the fix it kept. A manager locks itself first
 * and the service second; taking them in the opposite order elsewhere could deadlock.
 */
#include "platform/location.h"

#include <mutex>
#include <utility>

namespace platform {
namespace {

struct LocationService {
  std::mutex mutex;
  std::shared_ptr<const LocationProvider> provider;
  bool enabled = true;
  int authorization = authorization_status::kAuthorized;
};

// Built on first use, so a setter may run during another file's static initialisation.
LocationService& service() {
  static LocationService instance;
  return instance;
}

// The provider to read now, or null when no fix may be delivered.
std::shared_ptr<const LocationProvider> deliveringProvider() {
  auto& s = service();
  std::lock_guard lock(s.mutex);
  if (!s.enabled) return nullptr;
  if (s.authorization == authorization_status::kRestricted ||
      s.authorization == authorization_status::kDenied) {
    return nullptr;
  }
  // The copied pointer keeps the provider alive and lets it be read outside the service lock, even
  // if it is replaced meanwhile.
  return s.provider;
}

class ProviderLocationManager final : public LocationManager {
 public:
  void startUpdatingLocation() override {
    std::lock_guard lock(m_mutex);
    m_updating = true;
  }

  void stopUpdatingLocation() override {
    std::lock_guard lock(m_mutex);
    m_updating = false;
  }

  [[nodiscard]] std::optional<Location> location() const override {
    std::lock_guard lock(m_mutex);
    if (m_updating) {
      if (auto provider = deliveringProvider()) {
        // An empty answer leaves the older fix in place.
        if (auto fix = provider->currentLocation()) m_newest = fix;
      }
    }
    return m_newest;
  }

 private:
  mutable std::mutex m_mutex;
  bool m_updating = false;
  // Reading refreshes the newest fix, so it changes under a const read.
  mutable std::optional<Location> m_newest;
};

}  // namespace

std::optional<Location> FixedLocationProvider::currentLocation() const {
  return Location{m_coordinate, m_accuracyMeters, clock().now()};
}

std::shared_ptr<const LocationProvider> setLocationProvider(
    std::shared_ptr<const LocationProvider> provider) {
  auto& s = service();
  std::lock_guard lock(s.mutex);
  // The old provider moves out to the caller, so it is not destroyed under the lock.
  return std::exchange(s.provider, std::move(provider));
}

bool setLocationServicesEnabled(bool enabled) {
  auto& s = service();
  std::lock_guard lock(s.mutex);
  return std::exchange(s.enabled, enabled);
}

int setAuthorizationStatus(int status) {
  auto& s = service();
  std::lock_guard lock(s.mutex);
  return std::exchange(s.authorization, status);
}

std::unique_ptr<LocationManager> LocationManager::create() {
  return std::make_unique<ProviderLocationManager>();
}

bool LocationManager::locationServicesEnabled() {
  auto& s = service();
  std::lock_guard lock(s.mutex);
  return s.enabled && s.provider != nullptr;
}

int LocationManager::authorizationStatus() {
  auto& s = service();
  std::lock_guard lock(s.mutex);
  return s.authorization;
}

}  // namespace platform
