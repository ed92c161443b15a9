#pragma once

// Small stand-ins for the desktop services, each on a bus connection of its own with its own
// bus thread: a notification server, a screen saver, a login manager and a location service.
// They record what clients asked and emit signals when a test says so. Made, driven and ended on
// the test's thread; the wait… probes block until the bus thread has seen enough or the timeout
// passes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

namespace desktop_testing {

using namespace std::chrono_literals;

// How long a probe waits for the bus thread before the test fails.
inline constexpr std::chrono::milliseconds kBusWait = 5000ms;

class StubNotificationServer {
 public:
  struct Received {
    std::uint32_t id = 0;
    std::string applicationName;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
  };

  // Owns org.freedesktop.Notifications on the bus at `address`; `withActions` decides whether
  // GetCapabilities lists "actions".
  StubNotificationServer(const std::string& address, bool withActions);
  ~StubNotificationServer();

  // The notifications received so far, once there are at least `count` (fewer after kBusWait).
  [[nodiscard]] std::vector<Received> waitForNotifications(std::size_t count);
  // The IDs asked to be closed so far, once there are at least `count`.
  [[nodiscard]] std::vector<std::uint32_t> waitForClosed(std::size_t count);
  // Emits ActionInvoked, as the server does when the user clicks.
  void invokeAction(std::uint32_t id, const std::string& actionKey);
  // Emits NotificationClosed with reason 2 (dismissed by the user).
  void dismiss(std::uint32_t id);

 private:
  std::unique_ptr<sdbus::IConnection> m_connection;
  std::unique_ptr<sdbus::IObject> m_object;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Received> m_received;
  std::vector<std::uint32_t> m_closed;
  std::uint32_t m_nextId = 1;
};

class StubScreenSaver {
 public:
  StubScreenSaver(const std::string& address, bool active);
  ~StubScreenSaver();
  // Sets the state GetActive answers and emits ActiveChanged with it.
  void setActive(bool active);

 private:
  std::unique_ptr<sdbus::IConnection> m_connection;
  std::unique_ptr<sdbus::IObject> m_object;
  std::mutex m_mutex;
  bool m_active;
};

// org.freedesktop.login1 with one session, which GetSessionByPID answers for any process.
class StubLoginManager {
 public:
  StubLoginManager(const std::string& address, bool locked);
  ~StubLoginManager();
  // Sets the session's LockedHint and emits PropertiesChanged for it.
  void setLocked(bool locked);

 private:
  std::unique_ptr<sdbus::IConnection> m_connection;
  std::unique_ptr<sdbus::IObject> m_manager;
  std::unique_ptr<sdbus::IObject> m_session;
  std::mutex m_mutex;
  bool m_locked;
};

// org.freedesktop.GeoClue2 with one client, which refuses to start without a desktop ID.
class StubLocationService {
 public:
  explicit StubLocationService(const std::string& address);
  ~StubLocationService();
  // The client's DesktopId once it has been started, or empty when it was not started within
  // kBusWait.
  [[nodiscard]] std::string waitForStart();
  // Publishes a new location object with these properties and emits LocationUpdated for it.
  void publish(double latitude, double longitude, double accuracyMeters,
               std::uint64_t timestampSeconds);
  // The same, but with Latitude as text, as a misbehaving service might send it.
  void publishWithTextLatitude(double longitude);

 private:
  // Registers a new location object, lets `describe` add its properties, and announces it.
  void publishObject(const std::function<void(sdbus::IObject&)>& describe);

  std::unique_ptr<sdbus::IConnection> m_connection;
  std::unique_ptr<sdbus::IObject> m_manager;
  std::unique_ptr<sdbus::IObject> m_client;
  std::vector<std::unique_ptr<sdbus::IObject>> m_locations;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::string m_desktopId;
  std::uint32_t m_accuracyLevel = 0;
  bool m_started = false;
};

}  // namespace desktop_testing
