#pragma once

// Local notifications shown as desktop notifications: a bridge from the application object's
// presented notifications to the session's notification server (org.freedesktop.Notifications).
// Each notification the application presents is sent to the server with the application name
// "Quillsort", the summary "Quillsort" and the notification's alert body as its body; withdrawing
// the application's notifications closes them on the desktop. When the server offers actions,
// each notification carries the action "default", and the user clicking it reports the
// notification as opened to the host.
//
// Without a notification server on the bus nothing is shown and one line is logged for the life
// of the bridge; the server's capabilities are asked again before the next notification, so a
// server that starts later is used from then on. The application's own record of its presented
// notifications (what the host's web view shows) never depends on the desktop.
//
// Threads: create() on any thread (start-up). The presented handler and
// presentedNotificationsChanged may be called from any thread and never wait for the server;
// changes reach the server in the order of the calls. The host's opened handler runs on the main
// run loop (platform/run_loop.h), posted from the bus thread; it holds the notification as the
// application presented it. Destroying the bridge stops the bus thread; opened handlers already
// posted still run.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/application.h"
#include "platform/desktop/desktop_bus.h"
#include "platform/local_notification.h"

namespace platform::desktop {

namespace notification_text {
inline constexpr char kApplicationName[] = "Quillsort";
inline constexpr char kSummary[] = "Quillsort";
// The action a click on the notification invokes.
inline constexpr char kDefaultAction[] = "default";
}  // namespace notification_text

class DesktopNotifications final {
 public:
  // Called on the main thread with the notification the user opened on the desktop.
  using OpenedHandler = std::function<void(const LocalNotification& notification)>;

  // A bridge over the session bus at `addresses.session`, or null when there is no session bus
  // (logged once: "Quillsort: No session bus for desktop notifications: <reason>"). `opened` may
  // be empty. Never throws.
  [[nodiscard]] static std::shared_ptr<DesktopNotifications> create(const BusAddresses& addresses,
                                                                    OpenedHandler opened);
  ~DesktopNotifications();
  DesktopNotifications(const DesktopNotifications&) = delete;
  DesktopNotifications& operator=(const DesktopNotifications&) = delete;

  // Installs the bridge as `application`'s presented handler. The handler also calls `next`
  // (when set) after the bridge, so a host that watches the presented notifications itself keeps
  // doing so. The handler holds the bridge weakly: once the bridge is gone it only calls `next`.
  static void install(const std::shared_ptr<DesktopNotifications>& bridge, Application& application,
                      Application::PresentedHandler next = {});

  // Brings the desktop in line with `presented`, the application's presented notifications
  // (oldest first): notifications that are no longer there, or that follow one that is not,
  // are closed, and the rest after those already shown are sent.
  void presentedNotificationsChanged(const std::vector<LocalNotification>& presented);

  // Probe: waits until the server has answered every call sent so far (and those answers have
  // been handled), or `timeout` passed; answers whether it did.
  [[nodiscard]] bool TEST_waitForReplies(std::chrono::milliseconds timeout) const;

 private:
  struct State;
  explicit DesktopNotifications(std::shared_ptr<State> state);

  const std::shared_ptr<State> m_state;
};

}  // namespace platform::desktop
