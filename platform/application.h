#pragma once

// The platform's application object: what the system asks of the application it runs in (its
// generation, its foreground state, openURL, local notifications and the lock state), and what
// the host tells it (the set… operations and handlers marked "Host:").
// One per process, reached through application(). The host installs its own at start if the
// default does not fit, and tests install one that answers as they need.
//
// Extending it: add a virtual member function with the default behaviour of the newest platform
// generation, so the default instance and every existing subclass keep working; a host or test
// overrides what it needs. Members must be safe to call from any thread unless documented
// otherwise; installing an application is for start-up and tests only.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/local_notification.h"

namespace platform {

class Application {
 public:
  Application() = default;
  virtual ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Whether the application answers userInterfaceLayoutDirection, which only the newer
  // generation of the platform does; the system picks that generation's behaviour from it.
  // true by default.
  [[nodiscard]] virtual bool answersUserInterfaceLayoutDirection() const;

  // Foreground state.

  // Whether the application is in the foreground (the user has it in front). false until the
  // host says otherwise.
  [[nodiscard]] virtual bool isForeground() const;
  // Host: sets the foreground state. Coming to the foreground (false to true) then posts
  // kUIApplicationDidBecomeActiveNotification on the default LocalNotificationCentre, on the
  // calling thread; the host calls this on the main thread, where observers expect that post.
  void setForeground(bool foreground);

  // Links.

  using URLHandler = std::function<bool(const std::string& url)>;
  // Asks the host to open `url`, and answers whether its handler took it (false when the host
  // set none). Every call with a URL is recorded (openedURLs). Throws platform::Exception
  // "NSInvalidArgumentException" when `url` is not a URL (no scheme and ":" in front), and passes
  // on whatever the handler throws.
  virtual bool openURL(const std::string& url);
  // Host: the handler that opens links (called on the thread of openURL, with no lock held).
  void setURLHandler(URLHandler handler);
  // Probe: the URLs asked to be opened, oldest first.
  [[nodiscard]] std::vector<std::string> openedURLs() const;

  // Local notifications.

  // Whether the platform has local notifications at all. true by default.
  [[nodiscard]] virtual bool hasLocalNotifications() const;
  // Whether the application answers presentLocalNotificationNow:. true by default.
  [[nodiscard]] virtual bool answersPresentLocalNotificationNow() const;
  // Presents `notification` at once; it stays presented until withdrawn.
  virtual void presentLocalNotificationNow(const LocalNotification& notification);
  // Withdraws every notification this application has presented.
  virtual void cancelAllLocalNotifications();
  // The notifications presented and not withdrawn, oldest first: what a host shows.
  [[nodiscard]] std::vector<LocalNotification> presentedLocalNotifications() const;
  // Probe: every notification presented so far, withdrawn or not, oldest first.
  [[nodiscard]] std::vector<LocalNotification> presentationHistory() const;
  using PresentedHandler = std::function<void(const std::vector<LocalNotification>& presented)>;
  // Host: called after each presentation or withdrawal with the notifications presented now, on
  // the thread that made the change and with no lock held. Changes made on one thread (the
  // system makes them on the main thread) reach the handler in order.
  void setPresentedHandler(PresentedHandler handler);

  // Lock state.

  // Whether the device is locked. false until the host says otherwise. A subclass may throw
  // platform::Exception when the state cannot be read; callers guard the call.
  [[nodiscard]] virtual bool isDeviceLocked() const;
  // Host: records the lock state. This does not report the change to the mail application; the
  // host does that through its own lock-state operation.
  void setDeviceLocked(bool locked);

 private:
  void notifyPresented();

  std::atomic<bool> m_foreground{false};
  std::atomic<bool> m_deviceLocked{false};
  mutable std::mutex m_mutex;
  URLHandler m_urlHandler;
  std::vector<std::string> m_openedURLs;
  PresentedHandler m_presentedHandler;
  std::vector<LocalNotification> m_presented;
  std::vector<LocalNotification> m_history;
};

// The application in use: the default instance unless another was installed.
[[nodiscard]] Application& application();

// Installs `application` (null restores the default instance) and returns the previous one.
std::shared_ptr<Application> setApplication(std::shared_ptr<Application> application);

}  // namespace platform
