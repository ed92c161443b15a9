#pragma once

// The lock state of the desktop session, fed into the application object: whether the session's
// screen saver (org.freedesktop.ScreenSaver on the session bus) is active, or else whether the
// login manager marks this process's session as locked (LockedHint of org.freedesktop.login1 on
// the system bus). The application object's lock state stays the source of truth: the host may
// still set it by hand, and a change from the desktop counts only when it differs from it.
//
// Threads: create() on any thread (start-up, before the main run loop handles mail). Changes
// arrive on the bus thread and are posted to the main run loop, where the application's state is
// set and then the host's handler runs. Destroying the object stops the bus thread; changes
// already posted still apply.

#include <functional>
#include <memory>

#include "platform/desktop/desktop_bus.h"

namespace platform::desktop {

class DesktopLockState final {
 public:
  enum class Source { ScreenSaver, LoginManager };
  // Called on the main thread after the application's lock state changed to `locked`.
  using ChangedHandler = std::function<void(bool locked)>;

  // Watches the screen saver on `addresses.session`, or when it does not answer, the login
  // manager on `addresses.system`; sets platform::application()'s lock state to the one read
  // (without calling `changed`). Null when neither answers, after one log line saying so.
  // Never throws.
  [[nodiscard]] static std::unique_ptr<DesktopLockState> create(const BusAddresses& addresses,
                                                                ChangedHandler changed);
  ~DesktopLockState();
  DesktopLockState(const DesktopLockState&) = delete;
  DesktopLockState& operator=(const DesktopLockState&) = delete;

  [[nodiscard]] Source source() const;

 private:
  struct Watch;
  explicit DesktopLockState(std::unique_ptr<Watch> watch);

  const std::unique_ptr<Watch> m_watch;
};

}  // namespace platform::desktop
