/*
 * Calls named handlers directly from post, with one mutex guarding the observer list, the record
 * of posted names and the id counter, and released before the first handler runs.
 */
#include "platform/notification_centre_local.h"

#include <algorithm>
#include <utility>

namespace platform {

LocalNotificationCentre& LocalNotificationCentre::defaultCentre() {
  // Never destroyed: observers registered for the life of the process may be posted to while it
  // exits.
  static auto* const centre = new LocalNotificationCentre();
  return *centre;
}

LocalNotificationCentre::ObserverId LocalNotificationCentre::addObserver(std::string name,
                                                                         Handler handler) {
  std::lock_guard lock(m_mutex);
  // Counting up before use makes the first id 1, which keeps 0 free, and a removed id is not
  // handed out again.
  const ObserverId id = ++m_lastId;
  m_observers.push_back({id, std::move(name), std::move(handler)});
  return id;
}

void LocalNotificationCentre::removeObserver(ObserverId id) {
  std::lock_guard lock(m_mutex);
  std::erase_if(m_observers, [id](const Observer& observer) { return observer.id == id; });
}

void LocalNotificationCentre::post(std::string_view name) {
  // Handlers are copied under the lock and run after it is released, since a handler that calls
  // back into this centre would otherwise lock the mutex twice. The copy also keeps a handler
  // alive while it removes its own registration.
  std::vector<Handler> handlers;
  {
    std::lock_guard lock(m_mutex);
    m_posted.emplace_back(name);
    for (const auto& observer : m_observers) {
      if (observer.name == name) handlers.push_back(observer.handler);
    }
  }
  for (const auto& handler : handlers) handler(name);
}

std::size_t LocalNotificationCentre::observerCount(std::string_view name) const {
  std::lock_guard lock(m_mutex);
  return static_cast<std::size_t>(
      std::count_if(m_observers.begin(), m_observers.end(),
                    [name](const Observer& observer) { return observer.name == name; }));
}

std::vector<std::string> LocalNotificationCentre::postedNames() const {
  std::lock_guard lock(m_mutex);
  return m_posted;
}

}  // namespace platform
