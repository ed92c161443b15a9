#include "platform/desktop/desktop_notifications.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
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

// A call to the server, planned with the state's mutex held and sent afterwards (see State).
struct Call {
  // Sends the call; throws sdbus::Error when it cannot be sent.
  std::function<void()> send;
  // Requires the state's mutex: undoes the plan when sending failed, given why.
  std::function<void(const std::string& failure)> failed;
};
using Calls = std::vector<Call>;

}  // namespace

// Everything the bus thread and the callers share.
//
// Lock order. sdbus holds its connection's lock while its bus thread runs our reply and signal
// handlers, and every send takes that lock too. The handlers take `mutex`, so a caller must
// never send while holding `mutex`, or the two threads wait for each other. So a caller plans
// its calls under `mutex` (the state changes at once), lets go of it, and then sends them,
// holding `sendMutex` across both steps so the calls of two callers leave in the order the
// state changed. The handlers already hold sdbus's lock, which is recursive, and send their
// follow-up calls with `mutex` still held; a caller plans only after such a handler let go of
// `mutex`, so its calls leave after the handler's. The bus thread never takes `sendMutex`.
struct DesktopNotifications::State {
  // Constant after construction.
  OpenedHandler opened;
  std::unique_ptr<sdbus::IConnection> connection;
  std::unique_ptr<sdbus::IProxy> proxy;

  std::mutex sendMutex;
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
  // Calls planned whose answers have not been handled yet, for TEST_waitForReplies.
  std::size_t outstanding = 0;
  std::condition_variable replied;

  // Each of these requires `mutex`; those taking `calls` add the calls they plan.
  void answered() {
    --outstanding;
    replied.notify_all();
  }
  void logFailureOnce(const std::string& line);
  void askCapabilities(Calls& calls);
  void show(const std::shared_ptr<Shown>& entry, Calls& calls);
  void planNotify(const std::shared_ptr<Shown>& entry, Calls& calls);
  void withdraw(Shown& entry, Calls& calls);
  void planClose(std::uint32_t id, Calls& calls);
  // Sends `calls` on the bus thread, where `mutex` is held already.
  void sendFromHandler(Calls& calls);

  // On a caller's thread, holding `sendMutex` but not `mutex`.
  void sendFromCaller(Calls& calls);

  // On the bus thread.
  void capabilitiesArrived(const sdbus::Error* error, const std::vector<std::string>& names);
  void notifyAnswered(const std::shared_ptr<Shown>& entry, const sdbus::Error* error,
                      std::uint32_t id);
  void actionInvoked(std::uint32_t id, const std::string& actionKey);
  void notificationClosed(std::uint32_t id);
};

void DesktopNotifications::State::logFailureOnce(const std::string& line) {
  if (failureLogged) return;
  failureLogged = true;
  log(line);
}

void DesktopNotifications::State::sendFromHandler(Calls& calls) {
  for (auto& call : calls) {
    // sdbus throws only when the connection itself is broken.
    try {
      call.send();
    } catch (const sdbus::Error& error) {
      call.failed(describe(error));
    }
  }
}

void DesktopNotifications::State::sendFromCaller(Calls& calls) {
  std::vector<std::pair<Call*, std::string>> failures;
  for (auto& call : calls) {
    // As above; the failures are handled under `mutex` once every call has left.
    try {
      call.send();
    } catch (const sdbus::Error& error) {
      failures.emplace_back(&call, describe(error));
    }
  }
  if (failures.empty()) return;
  std::lock_guard lock(mutex);
  for (auto& [call, failure] : failures) call->failed(failure);
}

void DesktopNotifications::State::askCapabilities(Calls& calls) {
  capabilities = Capabilities::Asking;
  ++outstanding;
  calls.push_back({[this] {
                     proxy->callMethodAsync("GetCapabilities")
                         .onInterface(kInterface)
                         .withTimeout(kCallTimeout)
                         .uponReplyInvoke(
                             [this](const sdbus::Error* error, std::vector<std::string> names) {
                               capabilitiesArrived(error, names);
                             });
                   },
                   [this](const std::string& failure) {
                     answered();
                     capabilities = Capabilities::Unknown;
                     waiting.clear();
                     logFailureOnce("Quillsort: No desktop notification server: " + failure);
                   }});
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
  Calls calls;
  for (const auto& entry : std::exchange(waiting, {})) {
    if (!entry->withdrawn) planNotify(entry, calls);
  }
  sendFromHandler(calls);
}

void DesktopNotifications::State::show(const std::shared_ptr<Shown>& entry, Calls& calls) {
  if (capabilities == Capabilities::Known) {
    planNotify(entry, calls);
    return;
  }
  waiting.push_back(entry);
  if (capabilities == Capabilities::Unknown) askCapabilities(calls);
}

void DesktopNotifications::State::planNotify(const std::shared_ptr<Shown>& entry, Calls& calls) {
  std::vector<std::string> actions;
  if (serverHasActions) actions = {notification_text::kDefaultAction, kDefaultActionLabel};
  ++outstanding;
  calls.push_back(
      {[this, entry, actions] {
         const std::map<std::string, sdbus::Variant> hints;
         proxy->callMethodAsync("Notify")
             .onInterface(kInterface)
             .withTimeout(kCallTimeout)
             .withArguments(std::string(notification_text::kApplicationName), std::uint32_t{0},
                            std::string(), std::string(notification_text::kSummary),
                            entry->notification.alertBody, actions, hints, kServerDefaultExpiry)
             .uponReplyInvoke([this, entry](const sdbus::Error* error, std::uint32_t id) {
               notifyAnswered(entry, error, id);
             });
       },
       [this](const std::string& failure) {
         answered();
         logFailureOnce("Quillsort: Desktop notification not shown: " + failure);
       }});
}

void DesktopNotifications::State::notifyAnswered(const std::shared_ptr<Shown>& entry,
                                                 const sdbus::Error* error, std::uint32_t id) {
  std::lock_guard lock(mutex);
  answered();
  if (error) {
    // The server went away or refused; ask afresh before the next notification.
    capabilities = Capabilities::Unknown;
    logFailureOnce("Quillsort: Desktop notification not shown: " + describe(*error));
    return;
  }
  if (entry->withdrawn) {
    Calls calls;
    planClose(id, calls);
    sendFromHandler(calls);
    return;
  }
  entry->id = id;
  byId[id] = entry;
}

void DesktopNotifications::State::withdraw(Shown& entry, Calls& calls) {
  entry.withdrawn = true;
  if (entry.id == 0) return;
  byId.erase(entry.id);
  planClose(std::exchange(entry.id, 0), calls);
}

void DesktopNotifications::State::planClose(std::uint32_t id, Calls& calls) {
  ++outstanding;
  calls.push_back({[this, id] {
                     // A notification the server has already dropped answers with an error;
                     // there is nothing to do about either outcome.
                     proxy->callMethodAsync("CloseNotification")
                         .onInterface(kInterface)
                         .withTimeout(kCallTimeout)
                         .withArguments(id)
                         .uponReplyInvoke([this](const sdbus::Error*) {
                           std::lock_guard lock(mutex);
                           answered();
                         });
                   },
                   [this](const std::string& failure) {
                     answered();
                     logFailureOnce("Quillsort: Desktop notification not closed: " + failure);
                   }});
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
    std::lock_guard send(state->sendMutex);
    Calls calls;
    {
      std::lock_guard lock(state->mutex);
      state->askCapabilities(calls);
    }
    state->sendFromCaller(calls);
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
  std::lock_guard send(state.sendMutex);
  Calls calls;
  {
    std::lock_guard lock(state.mutex);
    // The application appends notifications and withdraws them all at once, so the presented
    // list usually extends the last one or starts afresh. Matching the common beginning handles
    // any change: what follows it is withdrawn, and what the new list has beyond it is shown.
    std::size_t kept = 0;
    while (kept < state.shown.size() && kept < presented.size() &&
           state.shown[kept]->notification == presented[kept]) {
      ++kept;
    }
    for (std::size_t i = kept; i < state.shown.size(); ++i) state.withdraw(*state.shown[i], calls);
    state.shown.resize(kept);
    for (std::size_t i = kept; i < presented.size(); ++i) {
      auto entry = std::make_shared<Shown>();
      entry->notification = presented[i];
      state.shown.push_back(entry);
      state.show(entry, calls);
    }
  }
  state.sendFromCaller(calls);
}

bool DesktopNotifications::TEST_waitForReplies(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_state->mutex);
  return m_state->replied.wait_for(lock, timeout, [&] { return m_state->outstanding == 0; });
}

}  // namespace platform::desktop
