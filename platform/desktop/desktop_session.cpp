#include "platform/desktop/desktop_session.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "platform/application.h"
#include "platform/desktop/desktop_bus_p.h"
#include "platform/log.h"
#include "platform/run_loop.h"

namespace platform::desktop {
namespace {

constexpr char kScreenSaverService[] = "org.freedesktop.ScreenSaver";
constexpr char kScreenSaverPath[] = "/org/freedesktop/ScreenSaver";
constexpr char kScreenSaverInterface[] = "org.freedesktop.ScreenSaver";

constexpr char kLoginService[] = "org.freedesktop.login1";
constexpr char kLoginManagerPath[] = "/org/freedesktop/login1";
constexpr char kLoginManagerInterface[] = "org.freedesktop.login1.Manager";
constexpr char kLoginSessionInterface[] = "org.freedesktop.login1.Session";
constexpr char kLockedHint[] = "LockedHint";
constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";

// Hands a lock state read on the bus thread to the main thread.
void postLockState(const DesktopLockState::ChangedHandler& changed, bool locked) {
  performOnMainThread(
      [changed, locked] {
        auto& app = application();
        if (app.isDeviceLocked() == locked) return;
        app.setDeviceLocked(locked);
        if (changed) changed(locked);
      },
      false);
}

}  // namespace

namespace {

// A connection and the proxy whose signals it delivers.
struct BusWatch {
  std::unique_ptr<sdbus::IConnection> connection;
  std::unique_ptr<sdbus::IProxy> proxy;
};

// The screen saver's state and a watch on its changes, or nothing (with `failure` set).
std::optional<bool> watchScreenSaver(BusWatch& watch, const BusAddresses& addresses,
                                     const DesktopLockState::ChangedHandler& changed,
                                     std::string& failure) {
  watch.connection = openBus(BusKind::Session, addresses, failure);
  if (!watch.connection) return std::nullopt;
  // The service answers with a D-Bus error (thrown by sdbus) when it is absent or refuses.
  try {
    watch.proxy = sdbus::createProxy(*watch.connection, kScreenSaverService, kScreenSaverPath);
    bool active = false;
    watch.proxy->callMethod("GetActive")
        .onInterface(kScreenSaverInterface)
        .withTimeout(kCallTimeout)
        .storeResultsTo(active);
    watch.proxy->registerSignalHandler(kScreenSaverInterface, "ActiveChanged",
                                       [changed](sdbus::Signal& signal) {
                                         bool nowActive = false;
                                         if (readArguments(signal, nowActive)) {
                                           postLockState(changed, nowActive);
                                         }
                                       });
    watch.proxy->finishRegistration();
    return active;
  } catch (const sdbus::Error& error) {
    failure = describe(error);
  }
  watch.proxy.reset();
  watch.connection.reset();
  return std::nullopt;
}

// The login manager's lock hint for this process's session and a watch on its changes, or
// nothing (with `failure` set).
std::optional<bool> watchLoginSession(BusWatch& watch, const BusAddresses& addresses,
                                      const DesktopLockState::ChangedHandler& changed,
                                      std::string& failure) {
  watch.connection = openBus(BusKind::System, addresses, failure);
  if (!watch.connection) return std::nullopt;
  // As above: absent services, a process outside any session and wrong types all throw.
  try {
    sdbus::ObjectPath sessionPath;
    {
      auto manager = sdbus::createProxy(*watch.connection, kLoginService, kLoginManagerPath);
      manager->callMethod("GetSessionByPID")
          .onInterface(kLoginManagerInterface)
          .withTimeout(kCallTimeout)
          .withArguments(static_cast<std::uint32_t>(::getpid()))
          .storeResultsTo(sessionPath);
    }
    watch.proxy = sdbus::createProxy(*watch.connection, kLoginService, sessionPath);
    sdbus::Variant hint;
    watch.proxy->callMethod("Get")
        .onInterface(kPropertiesInterface)
        .withTimeout(kCallTimeout)
        .withArguments(std::string(kLoginSessionInterface), std::string(kLockedHint))
        .storeResultsTo(hint);
    const bool locked = hint.get<bool>();
    watch.proxy->registerSignalHandler(
        kPropertiesInterface, "PropertiesChanged", [changed](sdbus::Signal& signal) {
          std::string interface;
          std::map<std::string, sdbus::Variant> properties;
          std::vector<std::string> invalidated;
          if (!readArguments(signal, interface, properties, invalidated)) return;
          if (interface != kLoginSessionInterface) return;
          const auto found = properties.find(kLockedHint);
          if (found == properties.end()) return;
          // A hint of another type than boolean is ignored rather than guessed at.
          try {
            postLockState(changed, found->second.get<bool>());
          } catch (const sdbus::Error&) {
          }
        });
    watch.proxy->finishRegistration();
    return locked;
  } catch (const sdbus::Error& error) {
    failure = describe(error);
  }
  watch.proxy.reset();
  watch.connection.reset();
  return std::nullopt;
}

}  // namespace

struct DesktopLockState::Watch : BusWatch {
  Source source = Source::ScreenSaver;
};

std::unique_ptr<DesktopLockState> DesktopLockState::create(const BusAddresses& addresses,
                                                           ChangedHandler changed) {
  auto watch = std::make_unique<Watch>();
  std::string screenSaverFailure;
  std::string loginFailure;
  auto locked = watchScreenSaver(*watch, addresses, changed, screenSaverFailure);
  if (locked) {
    watch->source = Source::ScreenSaver;
  } else {
    locked = watchLoginSession(*watch, addresses, changed, loginFailure);
    watch->source = Source::LoginManager;
  }
  if (!locked) {
    log("Quillsort: No desktop lock state (screen saver: " + screenSaverFailure +
        "; login manager: " + loginFailure + "); it is set by hand only.");
    return nullptr;
  }
  // Entering the loop throws only for a broken connection; a lock state read once is still
  // right, so it is kept and only the changes are lost.
  try {
    watch->connection->enterEventLoopAsync();
  } catch (const sdbus::Error& error) {
    log("Quillsort: Desktop lock state is not watched: " + describe(error));
  }
  application().setDeviceLocked(*locked);
  return std::unique_ptr<DesktopLockState>(new DesktopLockState(std::move(watch)));
}

DesktopLockState::DesktopLockState(std::unique_ptr<Watch> watch) : m_watch(std::move(watch)) {}

DesktopLockState::~DesktopLockState() {
  // The signal handlers run on the bus thread: join it before the proxy and connection go.
  stopEventLoop(*m_watch->connection);
  m_watch->proxy.reset();
  m_watch->connection.reset();
}

DesktopLockState::Source DesktopLockState::source() const { return m_watch->source; }

}  // namespace platform::desktop
