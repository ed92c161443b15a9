#pragma once

// Where the mail host's location comes from: the desktop's location service (GeoClue on the
// system bus) when it can be reached, else a fixed position from the host's configuration, else
// nothing, in which case location services report themselves switched off
// (platform/location.h).
//
// Threads: create() and installLocationProvider() on any thread (start-up). The desktop provider
// is read from any thread; its fixes arrive on its bus thread.

#include <memory>
#include <optional>
#include <string>

#include "platform/desktop/desktop_bus.h"
#include "platform/location.h"

namespace platform::desktop {

namespace location_text {
// The desktop identity the location service asks every client for.
inline constexpr char kDesktopId[] = "quillsort";
}  // namespace location_text

// Fixes from the desktop's location service. It holds the newest fix the service reported, and
// nothing before the first.
class DesktopLocationProvider final : public LocationProvider {
 public:
  // A provider over the location service on `addresses.system`, started at once; null when
  // the service cannot be reached or refuses, with `failure` saying why. Never throws.
  [[nodiscard]] static std::shared_ptr<DesktopLocationProvider> create(
      const BusAddresses& addresses, std::string& failure);
  ~DesktopLocationProvider() override;
  DesktopLocationProvider(const DesktopLocationProvider&) = delete;
  DesktopLocationProvider& operator=(const DesktopLocationProvider&) = delete;

  [[nodiscard]] std::optional<Location> currentLocation() const override;

 private:
  struct Client;
  explicit DesktopLocationProvider(std::unique_ptr<Client> client);

  const std::unique_ptr<Client> m_client;
};

// What the host's configuration says about location.
struct LocationConfiguration {
  // Whether the desktop's location service may be used.
  bool useDesktopService = true;
  // The position to report when the desktop service is not used or cannot be reached.
  std::optional<Coordinate> fixedPosition;
  double fixedAccuracyMeters = 100;
};

enum class LocationSource { DesktopService, FixedPosition, None };

// Chooses the provider in the order above, installs it with platform::setLocationProvider (none
// installs null) and answers which it chose. Logs one line naming the choice, with the reason
// the desktop service was passed over when it was. Never throws.
LocationSource installLocationProvider(const BusAddresses& addresses,
                                       const LocationConfiguration& configuration);

}  // namespace platform::desktop
