/*
 * Implements the stub services with sdbus-c++ objects. Each constructor claims the service's bus
 * name, registers its objects and starts the event loop last, so handlers run on the bus thread
 * only once everything is in place. State that both the handlers and the test's thread touch is
 * guarded by m_mutex, and the probes sleep on m_changed until a handler reports progress. Signals
 * go the other way: the test's thread emits them directly on the registered object.
 */
#include "platform/desktop/test_support/stub_services.h"

#include <utility>

namespace desktop_testing {
namespace {

// The notification and screen saver names serve as both bus name and interface. kLogin and
// kGeoClue are bus names only; their objects use longer interface names.
constexpr char kNotifications[] = "org.freedesktop.Notifications";
constexpr char kScreenSaver[] = "org.freedesktop.ScreenSaver";
constexpr char kLogin[] = "org.freedesktop.login1";
constexpr char kLoginSessionPath[] = "/org/freedesktop/login1/session/_31";
constexpr char kLoginSession[] = "org.freedesktop.login1.Session";
constexpr char kGeoClue[] = "org.freedesktop.GeoClue2";
constexpr char kGeoClueClientPath[] = "/org/freedesktop/GeoClue2/Client/1";
constexpr char kGeoClueClient[] = "org.freedesktop.GeoClue2.Client";
constexpr char kGeoClueLocation[] = "org.freedesktop.GeoClue2.Location";

// The name is owned once this returns, so a backend started after the stub's constructor finds the
// service. requestName throws when another connection already owns the name, so two stubs of one
// service cannot share a bus.
std::unique_ptr<sdbus::IConnection> connectOwning(const std::string& address,
                                                  const std::string& name) {
  auto connection = sdbus::createSessionBusConnectionWithAddress(address);
  connection->requestName(name);
  return connection;
}

}  // namespace

StubNotificationServer::StubNotificationServer(const std::string& address, bool withActions)
    : m_connection(connectOwning(address, kNotifications)) {
  m_object = sdbus::createObject(*m_connection, "/org/freedesktop/Notifications");
  m_object->registerMethod("GetCapabilities")
      .onInterface(kNotifications)
      .implementedAs([withActions] {
        std::vector<std::string> capabilities{"body"};
        if (withActions) capabilities.push_back("actions");
        return capabilities;
      });
  m_object->registerMethod("Notify")
      .onInterface(kNotifications)
      .implementedAs([this](const std::string& applicationName, std::uint32_t /*replacesId*/,
                            const std::string& /*icon*/, const std::string& summary,
                            const std::string& body, const std::vector<std::string>& actions,
                            const std::map<std::string, sdbus::Variant>& /*hints*/,
                            std::int32_t /*expiry*/) {
        std::lock_guard lock(m_mutex);
        // The record holds the same ID that the reply returns: the first call stores 1 and answers
        // 1, the next stores 2 and answers 2. The replaced ID is ignored, so a replacement also
        // becomes a new entry with a new ID.
        m_received.push_back({m_nextId, applicationName, summary, body, actions});
        m_changed.notify_all();
        return m_nextId++;
      });
  m_object->registerMethod("CloseNotification")
      .onInterface(kNotifications)
      .implementedAs([this](std::uint32_t id) {
        std::lock_guard lock(m_mutex);
        // Only records the request, unknown and repeated IDs included. No NotificationClosed
        // follows unless the test calls dismiss.
        m_closed.push_back(id);
        m_changed.notify_all();
      });
  m_object->registerSignal("ActionInvoked")
      .onInterface(kNotifications)
      .withParameters<std::uint32_t, std::string>();
  m_object->registerSignal("NotificationClosed")
      .onInterface(kNotifications)
      .withParameters<std::uint32_t, std::uint32_t>();
  m_object->finishRegistration();
  m_connection->enterEventLoopAsync();
}

StubNotificationServer::~StubNotificationServer() {
  // Stops the bus thread before anything is destroyed. The mutex and the records are declared
  // after m_connection and m_object and would otherwise go first, while a handler could still be
  // using them. The object goes before the connection it is registered on.
  m_connection->leaveEventLoop();
  m_object.reset();
}

std::vector<StubNotificationServer::Received> StubNotificationServer::waitForNotifications(
    std::size_t count) {
  std::unique_lock lock(m_mutex);
  // The predicate is checked before sleeping, so calls that arrived earlier count too, and a count
  // of 0 returns at once. The result is a copy taken under the lock, which the test can read while
  // more calls come in.
  m_changed.wait_for(lock, kBusWait, [&] { return m_received.size() >= count; });
  return m_received;
}

std::vector<std::uint32_t> StubNotificationServer::waitForClosed(std::size_t count) {
  std::unique_lock lock(m_mutex);
  m_changed.wait_for(lock, kBusWait, [&] { return m_closed.size() >= count; });
  return m_closed;
}

// Neither the ID nor the key is checked against what was received, so a test can also send an
// action for a notification that does not exist.
void StubNotificationServer::invokeAction(std::uint32_t id, const std::string& actionKey) {
  m_object->emitSignal("ActionInvoked").onInterface(kNotifications).withArguments(id, actionKey);
}

void StubNotificationServer::dismiss(std::uint32_t id) {
  // The explicit std::uint32_t matters: a plain 2 would be sent as a signed integer and not match
  // the signature registered for the signal.
  m_object->emitSignal("NotificationClosed")
      .onInterface(kNotifications)
      .withArguments(id, std::uint32_t{2});
}

StubScreenSaver::StubScreenSaver(const std::string& address, bool active)
    : m_connection(connectOwning(address, kScreenSaver)), m_active(active) {
  m_object = sdbus::createObject(*m_connection, "/org/freedesktop/ScreenSaver");
  m_object->registerMethod("GetActive").onInterface(kScreenSaver).implementedAs([this] {
    std::lock_guard lock(m_mutex);
    return m_active;
  });
  m_object->registerSignal("ActiveChanged").onInterface(kScreenSaver).withParameters<bool>();
  m_object->finishRegistration();
  m_connection->enterEventLoopAsync();
}

StubScreenSaver::~StubScreenSaver() {
  m_connection->leaveEventLoop();
  m_object.reset();
}

// The state changes before the signal goes out, so a client that answers ActiveChanged by calling
// GetActive reads the new value. The signal is sent even when the value stays the same.
void StubScreenSaver::setActive(bool active) {
  {
    std::lock_guard lock(m_mutex);
    m_active = active;
  }
  m_object->emitSignal("ActiveChanged").onInterface(kScreenSaver).withArguments(active);
}

StubLoginManager::StubLoginManager(const std::string& address, bool locked)
    : m_connection(connectOwning(address, kLogin)), m_locked(locked) {
  m_manager = sdbus::createObject(*m_connection, "/org/freedesktop/login1");
  m_manager->registerMethod("GetSessionByPID")
      .onInterface("org.freedesktop.login1.Manager")
      .implementedAs([](std::uint32_t /*pid*/) { return sdbus::ObjectPath(kLoginSessionPath); });
  m_manager->finishRegistration();
  m_session = sdbus::createObject(*m_connection, kLoginSessionPath);
  m_session->registerProperty("LockedHint").onInterface(kLoginSession).withGetter([this] {
    std::lock_guard lock(m_mutex);
    return m_locked;
  });
  m_session->finishRegistration();
  m_connection->enterEventLoopAsync();
}

StubLoginManager::~StubLoginManager() {
  m_connection->leaveEventLoop();
  m_session.reset();
  m_manager.reset();
}

void StubLoginManager::setLocked(bool locked) {
  {
    std::lock_guard lock(m_mutex);
    m_locked = locked;
  }
  // Only the property's name is passed; its value is fetched through the getter registered above,
  // which locks m_mutex. The lock must be released before this call, or it would deadlock.
  m_session->emitPropertiesChangedSignal(kLoginSession, {"LockedHint"});
}

StubLocationService::StubLocationService(const std::string& address)
    : m_connection(connectOwning(address, kGeoClue)) {
  m_manager = sdbus::createObject(*m_connection, "/org/freedesktop/GeoClue2/Manager");
  m_manager->registerMethod("GetClient")
      .onInterface("org.freedesktop.GeoClue2.Manager")
      .implementedAs([] { return sdbus::ObjectPath(kGeoClueClientPath); });
  m_manager->finishRegistration();
  m_client = sdbus::createObject(*m_connection, kGeoClueClientPath);
  m_client->registerProperty("DesktopId")
      .onInterface(kGeoClueClient)
      .withGetter([this] {
        std::lock_guard lock(m_mutex);
        return m_desktopId;
      })
      .withSetter([this](const std::string& id) {
        std::lock_guard lock(m_mutex);
        m_desktopId = id;
      });
  m_client->registerProperty("RequestedAccuracyLevel")
      .onInterface(kGeoClueClient)
      .withGetter([this] {
        std::lock_guard lock(m_mutex);
        return m_accuracyLevel;
      })
      .withSetter([this](std::uint32_t level) {
        std::lock_guard lock(m_mutex);
        m_accuracyLevel = level;
      });
  m_client->registerMethod("Start").onInterface(kGeoClueClient).implementedAs([this] {
    std::lock_guard lock(m_mutex);
    // As the real service does: a client must say who it is first.
    if (m_desktopId.empty()) {
      // sdbus-c++ turns this exception into an error reply to the caller. m_started stays false,
      // so a client that sets DesktopId afterwards can call Start again.
      throw sdbus::Error("org.freedesktop.DBus.Error.AccessDenied", "no desktop ID");
    }
    m_started = true;
    m_changed.notify_all();
  });
  m_client->registerSignal("LocationUpdated")
      .onInterface(kGeoClueClient)
      .withParameters<sdbus::ObjectPath, sdbus::ObjectPath>();
  m_client->finishRegistration();
  m_connection->enterEventLoopAsync();
}

StubLocationService::~StubLocationService() {
  m_connection->leaveEventLoop();
  m_locations.clear();
  m_client.reset();
  m_manager.reset();
}

std::string StubLocationService::waitForStart() {
  std::unique_lock lock(m_mutex);
  // wait_for returns the predicate's last value, so a start that comes just at the timeout still
  // counts. m_started is never cleared, and later calls return at once.
  if (!m_changed.wait_for(lock, kBusWait, [&] { return m_started; })) return {};
  return m_desktopId;
}

void StubLocationService::publish(double latitude, double longitude, double accuracyMeters,
                                  std::uint64_t timestampSeconds) {
  publishObject([&](sdbus::IObject& location) {
    // The getters run later on the bus thread, after publish has returned, so they copy their
    // values. The outer lambda may capture by reference because publishObject calls it before
    // returning.
    location.registerProperty("Latitude").onInterface(kGeoClueLocation).withGetter([latitude] {
      return latitude;
    });
    location.registerProperty("Longitude").onInterface(kGeoClueLocation).withGetter([longitude] {
      return longitude;
    });
    location.registerProperty("Accuracy")
        .onInterface(kGeoClueLocation)
        .withGetter([accuracyMeters] { return accuracyMeters; });
    location.registerProperty("Timestamp")
        .onInterface(kGeoClueLocation)
        .withGetter([timestampSeconds] {
          // The timestamp is a pair of seconds and microseconds; the second part is fixed at zero.
          return sdbus::Struct<std::uint64_t, std::uint64_t>(timestampSeconds, 0);
        });
  });
}

// Accuracy and Timestamp are not registered here, so reading either one from this object fails.
void StubLocationService::publishWithTextLatitude(double longitude) {
  publishObject([&](sdbus::IObject& location) {
    location.registerProperty("Latitude").onInterface(kGeoClueLocation).withGetter([] {
      return std::string("north");
    });
    location.registerProperty("Longitude").onInterface(kGeoClueLocation).withGetter([longitude] {
      return longitude;
    });
  });
}

// The first call announces "/" as the old location and .../Location/1 as the new one, the second
// .../Location/1 and .../Location/2. Earlier objects stay in m_locations, so their paths remain
// readable and the size-based numbers do not repeat. Only the test's thread uses m_locations, so
// it needs no lock.
void StubLocationService::publishObject(const std::function<void(sdbus::IObject&)>& describe) {
  const std::string previous = m_locations.empty() ? "/" : m_locations.back()->getObjectPath();
  const std::string path =
      "/org/freedesktop/GeoClue2/Location/" + std::to_string(m_locations.size() + 1);
  auto location = sdbus::createObject(*m_connection, path);
  describe(*location);
  // The object must be complete before the signal, since a client may read its properties as soon
  // as it learns the path.
  location->finishRegistration();
  m_locations.push_back(std::move(location));
  m_client->emitSignal("LocationUpdated")
      .onInterface(kGeoClueClient)
      .withArguments(sdbus::ObjectPath(previous), sdbus::ObjectPath(path));
}

}  // namespace desktop_testing
