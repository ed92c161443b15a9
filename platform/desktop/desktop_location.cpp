#include "platform/desktop/desktop_location.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "platform/desktop/desktop_bus_p.h"
#include "platform/log.h"

namespace platform::desktop {
namespace {

constexpr char kService[] = "org.freedesktop.GeoClue2";
constexpr char kManagerPath[] = "/org/freedesktop/GeoClue2/Manager";
constexpr char kManagerInterface[] = "org.freedesktop.GeoClue2.Manager";
constexpr char kClientInterface[] = "org.freedesktop.GeoClue2.Client";
constexpr char kLocationInterface[] = "org.freedesktop.GeoClue2.Location";
constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";
// The service's accuracy level "street": enough for rules about places, without asking for GPS.
constexpr std::uint32_t kStreetAccuracyLevel = 6;

using PropertyMap = std::map<std::string, sdbus::Variant>;

// The value of `name` in `properties` when it is there with type T.
template <typename T>
std::optional<T> property(const PropertyMap& properties, const std::string& name) {
  const auto found = properties.find(name);
  if (found == properties.end()) return std::nullopt;
  // A property of another type throws; the fix is then taken as not there.
  try {
    return found->second.get<T>();
  } catch (const sdbus::Error&) {
    return std::nullopt;
  }
}

// A fix from the properties of one of the service's location objects, or nothing when they do
// not describe one.
std::optional<Location> fixFrom(const PropertyMap& properties) {
  const auto latitude = property<double>(properties, "Latitude");
  const auto longitude = property<double>(properties, "Longitude");
  if (!latitude || !longitude || !std::isfinite(*latitude) || !std::isfinite(*longitude)) {
    return std::nullopt;
  }
  Location fix;
  fix.coordinate = {*latitude, *longitude};
  const auto accuracy = property<double>(properties, "Accuracy");
  fix.horizontalAccuracyMeters = accuracy && std::isfinite(*accuracy) ? *accuracy : -1;
  // Seconds and microseconds since 1970; a fix without one is stamped when it arrives.
  const auto stamp = property<sdbus::Struct<std::uint64_t, std::uint64_t>>(properties, "Timestamp");
  fix.timestamp = stamp ? Clock::TimePoint(std::chrono::duration_cast<Clock::TimePoint::duration>(
                              std::chrono::seconds(std::get<0>(*stamp)) +
                              std::chrono::microseconds(std::get<1>(*stamp))))
                        : clock().now();
  return fix;
}

void setClientProperty(sdbus::IProxy& client, const std::string& name, sdbus::Variant value) {
  client.callMethod("Set")
      .onInterface(kPropertiesInterface)
      .withTimeout(kCallTimeout)
      .withArguments(std::string(kClientInterface), name, value);
}

}  // namespace

struct DesktopLocationProvider::Client {
  std::unique_ptr<sdbus::IConnection> connection;
  std::unique_ptr<sdbus::IProxy> proxy;

  mutable std::mutex mutex;
  std::optional<Location> newest;

  // On the bus thread: reads the location object the service names.
  void locationUpdated(const sdbus::ObjectPath& path);
};

void DesktopLocationProvider::Client::locationUpdated(const sdbus::ObjectPath& path) {
  PropertyMap properties;
  // A location object that vanished or answers oddly leaves the newest fix as it was.
  try {
    auto location = sdbus::createProxy(*connection, kService, path);
    location->callMethod("GetAll")
        .onInterface(kPropertiesInterface)
        .withTimeout(kCallTimeout)
        .withArguments(std::string(kLocationInterface))
        .storeResultsTo(properties);
  } catch (const sdbus::Error&) {
    return;
  }
  if (auto fix = fixFrom(properties)) {
    std::lock_guard lock(mutex);
    newest = fix;
  }
}

std::shared_ptr<DesktopLocationProvider> DesktopLocationProvider::create(
    const BusAddresses& addresses, std::string& failure) {
  auto client = std::make_unique<Client>();
  client->connection = openBus(BusKind::System, addresses, failure);
  if (!client->connection) return nullptr;
  // Every step throws when the service is absent, refuses the client or answers oddly.
  try {
    sdbus::ObjectPath clientPath;
    {
      auto manager = sdbus::createProxy(*client->connection, kService, kManagerPath);
      manager->callMethod("GetClient")
          .onInterface(kManagerInterface)
          .withTimeout(kCallTimeout)
          .storeResultsTo(clientPath);
    }
    client->proxy = sdbus::createProxy(*client->connection, kService, clientPath);
    setClientProperty(*client->proxy, "DesktopId", std::string(location_text::kDesktopId));
    setClientProperty(*client->proxy, "RequestedAccuracyLevel", kStreetAccuracyLevel);
    Client* raw = client.get();
    client->proxy->registerSignalHandler(kClientInterface, "LocationUpdated",
                                         [raw](sdbus::Signal& signal) {
                                           sdbus::ObjectPath previous;
                                           sdbus::ObjectPath current;
                                           if (readArguments(signal, previous, current)) {
                                             raw->locationUpdated(current);
                                           }
                                         });
    client->proxy->finishRegistration();
    // Fixes reported right after the start wait in the connection until its loop runs.
    client->proxy->callMethod("Start").onInterface(kClientInterface).withTimeout(kCallTimeout);
    client->connection->enterEventLoopAsync();
  } catch (const sdbus::Error& error) {
    failure = describe(error);
    if (client->connection) stopEventLoop(*client->connection);
    return nullptr;
  }
  return std::shared_ptr<DesktopLocationProvider>(new DesktopLocationProvider(std::move(client)));
}

DesktopLocationProvider::DesktopLocationProvider(std::unique_ptr<Client> client)
    : m_client(std::move(client)) {}

DesktopLocationProvider::~DesktopLocationProvider() {
  // The service forgets the client when the connection closes, so no Stop is sent. The signal
  // handler runs on the bus thread: join it before the proxy and connection go.
  stopEventLoop(*m_client->connection);
  m_client->proxy.reset();
  m_client->connection.reset();
}

std::optional<Location> DesktopLocationProvider::currentLocation() const {
  std::lock_guard lock(m_client->mutex);
  return m_client->newest;
}

LocationSource installLocationProvider(const BusAddresses& addresses,
                                       const LocationConfiguration& configuration) {
  std::string failure = "not wanted by the configuration";
  if (configuration.useDesktopService) {
    failure.clear();
    if (auto desktop = DesktopLocationProvider::create(addresses, failure)) {
      setLocationProvider(std::move(desktop));
      log("Quillsort: Location from the desktop's location service.");
      return LocationSource::DesktopService;
    }
  }
  if (configuration.fixedPosition) {
    setLocationProvider(std::make_shared<FixedLocationProvider>(*configuration.fixedPosition,
                                                                configuration.fixedAccuracyMeters));
    log("Quillsort: Location from the configured position (desktop location service: " + failure +
        ").");
    return LocationSource::FixedPosition;
  }
  setLocationProvider(nullptr);
  log("Quillsort: No location (desktop location service: " + failure +
      "; no position configured); location services are off.");
  return LocationSource::None;
}

}  // namespace platform::desktop
