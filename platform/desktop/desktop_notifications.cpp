#include "platform/desktop/desktop_notifications.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "platform/desktop/desktop_bus_p.h"
#include "platform/log.h"
#include "platform/run_loop.h"

namespace platform::desktop {
namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kObjectPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";
// The capability of a server that shows actions.
constexpr char kActionsCapability[] = "actions";
// Shown as the label of the default action by servers that show one.
constexpr char kDefaultActionLabel[] = "Open";
// The server decides how long a notification stays.
constexpr std::int32_t kServerDefaultExpiry = -1;

// One presented notification as the desktop has it.
struct Shown {
  LocalNotification notification;
  // The server's ID; 0 while the server has not answered, when it failed, or after it closed
  // the notification.
  std::uint32_t id = 0;
  // The application withdrew it; a late answer from the server then closes it at once.
  bool withdrawn = false;
};

enum class Capabilities { Unknown, Asking, Known };

}  // namespace

// Everything the bus thread and the callers share. Calls to the bus are made with `mutex` held,
// so they leave in the order the state changed; sdbus sends asynchronous calls without waiting
// for its bus thread, so the replies (which take `mutex` on that thread) cannot deadlock them.
struct DesktopNotifications::State {
  // Constant after construction.
  OpenedHandler opened;
  std::unique_ptr<sdbus::IConnection> connection;
  std::unique_ptr<sdbus::IProxy> proxy;

  std::mutex mutex;
  // The application's presented notifications, oldest first, as last reported.
  std::vector<std::shared_ptr<Shown>> shown;
  // The notifications the server has, by its ID.
  std::map<std::uint32_t, std::shared_ptr<Shown>> byId;
  Capabilities capabilities = Capabilities::Unknown;
  bool serverHasActions = false;
  // Notifications held back until the server's capabilities are known, oldest first.
  std::vector<std::shared_ptr<Shown>> waiting;
  bool failureLogged = false;
  // Calls sent whose answers have not been handled yet, for TEST_waitForReplies.
  std::size_t outstanding = 0;
  std::condition_variable replied;

  // Each of these requires `mutex`.
  void sent() { ++outstanding; }
  void answered() {
    --outstanding;
    replied.notify_all();
  }
  void logFailureOnce(const std::string& line);
  void askCapabilities();
  void show(const std::shared_ptr<Shown>& entry);
  void sendNotify(const std::shared_ptr<Shown>& entry);
  void withdraw(Shown& entry);
  void sendClose(std::uint32_t id);

  // On the bus thread.
  void capabilitiesArrived(const sdbus::Error* error, const std::vector<std::string>& names);
  void actionInvoked(std::uint32_t id, const std::string& actionKey);
  void notificationClosed(std::uint32_t id);
};

void DesktopNotifications::State::logFailureOnce(const std::string& line) {
  if (failureLogged) return;
  failureLogged = true;
  log(line);
}

void DesktopNotifications::State::askCapabilities() {
  capabilities = Capabilities::Asking;
  // Sending throws only when the connection itself is broken; the notifications then stay in
  // the application alone.
  try {
    proxy->callMethodAsync("GetCapabilities")
        .onInterface(kInterface)
        .withTimeout(kCallTimeout)
        .uponReplyInvoke([this](const sdbus::Error* error, std::vector<std::string> names) {
          capabilitiesArrived(error, names);
        });
    sent();
  } catch (const sdbus::Error& error) {
    capabilities = Capabilities::Unknown;
    waiting.clear();
    logFailureOnce("Quillsort: No desktop notification server: " + describe(error));
  }
}

void DesktopNotifications::State::capabilitiesArrived(const sdbus::Error* error,
                                                      const std::vector<std::string>& names) {
  std::lock_guard lock(mutex);
  answered();
  if (error) {
    // No server (or a broken one): what waited stays in the application only, and the next
    // notification asks again.
    capabilities = Capabilities::Unknown;
    waiting.clear();
    logFailureOnce("Quillsort: No desktop notification server: " + describe(*error));
    return;
  }
  capabilities = Capabilities::Known;
  serverHasActions = std::find(names.begin(), names.end(), kActionsCapability) != names.end();
  for (const auto& entry : std::exchange(waiting, {})) {
    if (!entry->withdrawn) sendNotify(entry);
  }
}

void DesktopNotifications::State::show(const std::shared_ptr<Shown>& entry) {
  if (capabilities == Capabilities::Known) {
    sendNotify(entry);
    return;
  }
  waiting.push_back(entry);
  if (capabilities == Capabilities::Unknown) askCapabilities();
}

void DesktopNotifications::State::sendNotify(const std::shared_ptr<Shown>& entry) {
  std::vector<std::string> actions;
  if (serverHasActions) actions = {notification_text::kDefaultAction, kDefaultActionLabel};
  const std::map<std::string, sdbus::Variant> hints;
  try {
    proxy->callMethodAsync("Notify")
        .onInterface(kInterface)
        .withTimeout(kCallTimeout)
        .withArguments(std::string(notification_text::kApplicationName), std::uint32_t{0},
                       std::string(), std::string(notification_text::kSummary),
                       entry->notification.alertBody, actions, hints, kServerDefaultExpiry)
        .uponReplyInvoke([this, entry](const sdbus::Error* error, std::uint32_t id) {
          std::lock_guard lock(mutex);
          answered();
          if (error) {
            // The server went away or refused; ask afresh before the next notification.
            capabilities = Capabilities::Unknown;
            logFailureOnce("Quillsort: Desktop notification not shown: " + describe(*error));
            return;
          }
          if (entry->withdrawn) {
            sendClose(id);
            return;
          }
          entry->id = id;
          byId[id] = entry;
        });
    sent();
  } catch (const sdbus::Error& error) {
    logFailureOnce("Quillsort: Desktop notification not shown: " + describe(error));
  }
}

void DesktopNotifications::State::withdraw(Shown& entry) {
  entry.withdrawn = true;
  if (entry.id == 0) return;
  byId.erase(entry.id);
  sendClose(std::exchange(entry.id, 0));
}

void DesktopNotifications::State::sendClose(std::uint32_t id) {
  // A notification the server has already dropped answers with an error; there is nothing to
  // do about either outcome.
  try {
    proxy->callMethodAsync("CloseNotification")
        .onInterface(kInterface)
        .withTimeout(kCallTimeout)
        .withArguments(id)
        .uponReplyInvoke([this](const sdbus::Error*) {
          std::lock_guard lock(mutex);
          answered();
        });
    sent();
  } catch (const sdbus::Error& error) {
    logFailureOnce("Quillsort: Desktop notification not closed: " + describe(error));
  }
}

void DesktopNotifications::State::actionInvoked(std::uint32_t id, const std::string& actionKey) {
  if (actionKey != notification_text::kDefaultAction || !opened) return;
  LocalNotification notification;
  {
    std::lock_guard lock(mutex);
    const auto found = byId.find(id);
    // Not one of ours (the server tells every client), or withdrawn already.
    if (found == byId.end()) return;
    notification = found->second->notification;
  }
  performOnMainThread([handler = opened, notification] { handler(notification); }, false);
}

void DesktopNotifications::State::notificationClosed(std::uint32_t id) {
  std::lock_guard lock(mutex);
  const auto found = byId.find(id);
  if (found == byId.end()) return;
  // The application still presents it; the desktop no longer shows it, so withdrawing it later
  // needs no close, and no click can arrive for it.
  found->second->id = 0;
  byId.erase(found);
}

std::shared_ptr<DesktopNotifications> DesktopNotifications::create(const BusAddresses& addresses,
                                                                   OpenedHandler opened) {
  std::string failure;
  auto connection = openBus(BusKind::Session, addresses, failure);
  if (!connection) {
    log("Quillsort: No session bus for desktop notifications: " + failure);
    return nullptr;
  }
  auto state = std::make_shared<State>();
  state->opened = std::move(opened);
  state->connection = std::move(connection);
  // Setting up the proxy throws only for a broken connection, which counts as no bus.
  try {
    state->proxy = sdbus::createProxy(*state->connection, kService, kObjectPath);
    State* raw = state.get();
    state->proxy->registerSignalHandler(kInterface, "ActionInvoked", [raw](sdbus::Signal& signal) {
      std::uint32_t id = 0;
      std::string actionKey;
      if (readArguments(signal, id, actionKey)) raw->actionInvoked(id, actionKey);
    });
    state->proxy->registerSignalHandler(kInterface, "NotificationClosed",
                                        [raw](sdbus::Signal& signal) {
                                          std::uint32_t id = 0;
                                          if (readArguments(signal, id))
                                            raw->notificationClosed(id);
                                        });
    state->proxy->finishRegistration();
    state->connection->enterEventLoopAsync();
  } catch (const sdbus::Error& error) {
    log("Quillsort: No session bus for desktop notifications: " + describe(error));
    return nullptr;
  }
  {
    // Asked now, so the first notification need not wait, and a missing server is reported at
    // start rather than at the first new mail.
    std::lock_guard lock(state->mutex);
    state->askCapabilities();
  }
  return std::shared_ptr<DesktopNotifications>(new DesktopNotifications(std::move(state)));
}

DesktopNotifications::DesktopNotifications(std::shared_ptr<State> state)
    : m_state(std::move(state)) {}

DesktopNotifications::~DesktopNotifications() {
  // The bus thread runs the callbacks, which use the state: stop and join it first, then drop
  // the proxy before the connection it uses.
  stopEventLoop(*m_state->connection);
  m_state->proxy.reset();
  m_state->connection.reset();
}

void DesktopNotifications::install(const std::shared_ptr<DesktopNotifications>& bridge,
                                   Application& application, Application::PresentedHandler next) {
  std::weak_ptr<DesktopNotifications> weak = bridge;
  application.setPresentedHandler(
      [weak, next = std::move(next)](const std::vector<LocalNotification>& presented) {
        if (auto held = weak.lock()) held->presentedNotificationsChanged(presented);
        if (next) next(presented);
      });
  // What was presented before the bridge came shows on the desktop as well.
  if (bridge) bridge->presentedNotificationsChanged(application.presentedLocalNotifications());
}

void DesktopNotifications::presentedNotificationsChanged(
    const std::vector<LocalNotification>& presented) {
  auto& state = *m_state;
  std::lock_guard lock(state.mutex);
  // The application appends notifications and withdraws them all at once, so the presented list
  // usually extends the last one or starts afresh. Matching the common beginning handles any
  // change: what follows it is withdrawn, and what the new list has beyond it is shown.
  std::size_t kept = 0;
  while (kept < state.shown.size() && kept < presented.size() &&
         state.shown[kept]->notification == presented[kept]) {
    ++kept;
  }
  for (std::size_t i = kept; i < state.shown.size(); ++i) state.withdraw(*state.shown[i]);
  state.shown.resize(kept);
  for (std::size_t i = kept; i < presented.size(); ++i) {
    auto entry = std::make_shared<Shown>();
    entry->notification = presented[i];
    state.shown.push_back(entry);
    state.show(entry);
  }
}

bool DesktopNotifications::TEST_waitForReplies(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_state->mutex);
  return m_state->replied.wait_for(lock, timeout, [&] { return m_state->outstanding == 0; });
}

}  // namespace platform::desktop
