#pragma once

// The in-process notification centre: code posts a notification by name and every observer of
// that name is called. A notification carries its name only.
//
// Threads: any thread may add or remove observers and post. Delivery is synchronous, on the
// posting thread, to the observers registered when the post began, in the order they were added.
// An observer may add or remove observers or post again while it runs (no lock is held during
// delivery); an observer removed during a delivery may still be called by that delivery.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// Posted by the application object when the application comes to the foreground.
inline constexpr std::string_view kUIApplicationDidBecomeActiveNotification =
    "UIApplicationDidBecomeActiveNotification";

class LocalNotificationCentre {
 public:
  using Handler = std::function<void(std::string_view name)>;
  // Names one registration; 0 is never used.
  using ObserverId = std::uint64_t;

  LocalNotificationCentre() = default;
  LocalNotificationCentre(const LocalNotificationCentre&) = delete;
  LocalNotificationCentre& operator=(const LocalNotificationCentre&) = delete;

  // The process's centre.
  [[nodiscard]] static LocalNotificationCentre& defaultCentre();

  // Calls `handler` for every later post of `name`, until removeObserver.
  [[nodiscard]] ObserverId addObserver(std::string name, Handler handler);
  // Unknown or already removed ids are ignored.
  void removeObserver(ObserverId id);

  void post(std::string_view name);

  // Probes.
  [[nodiscard]] std::size_t observerCount(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> postedNames() const;

 private:
  struct Observer {
    ObserverId id;
    std::string name;
    Handler handler;
  };

  mutable std::mutex m_mutex;
  std::vector<Observer> m_observers;
  std::vector<std::string> m_posted;
  ObserverId m_lastId = 0;
};

// Removes an observer when it ends; for code (and tests) whose observation has a scope.
class ScopedObserver {
 public:
  ScopedObserver(LocalNotificationCentre& centre, std::string name,
                 LocalNotificationCentre::Handler handler)
      : m_centre(centre), m_id(centre.addObserver(std::move(name), std::move(handler))) {}
  ~ScopedObserver() { m_centre.removeObserver(m_id); }
  ScopedObserver(const ScopedObserver&) = delete;
  ScopedObserver& operator=(const ScopedObserver&) = delete;

 private:
  LocalNotificationCentre& m_centre;
  LocalNotificationCentre::ObserverId m_id;
};

}  // namespace platform
