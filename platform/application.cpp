/*
 * Keeps the state of the process's application object and passes changes on to the host's
 * handlers. The foreground and lock flags are atomics; the handlers, opened URLs and notification
 * lists share m_mutex. Handlers are copied under that mutex and called after its release, so they
 * may call back into the object. A process-wide holder supplies the instance that application()
 * returns.
 */
#include "platform/application.h"

#include <atomic>
#include <cctype>
#include <utility>

#include "platform/exception.h"
#include "platform/notification_centre_local.h"

namespace platform {
namespace {

std::shared_ptr<Application> defaultApplication() {
  // One instance lives for the whole process, so restoring the default brings back its earlier
  // flags, handlers and lists, not a fresh object.
  static const auto application = std::make_shared<Application>();
  return application;
}

std::atomic<std::shared_ptr<Application>>& installedApplication() {
  static std::atomic<std::shared_ptr<Application>> application{defaultApplication()};
  return application;
}

}  // namespace

Application::~Application() = default;

bool Application::answersUserInterfaceLayoutDirection() const { return true; }

namespace {

// A URL starts with a scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
bool hasScheme(const std::string& url) {
  // "mailto:x" passes with the colon at index 6; ":x" fails because the scheme is empty, and "a
  // b:c" fails on the space.
  const auto colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  // The cast matters because isalpha is undefined for negative char values.
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

bool Application::isForeground() const { return m_foreground.load(); }

void Application::setForeground(bool foreground) {
  // The exchange returns the old value in one step, so of two threads setting true at once only
  // one posts. The new state is stored before observers run.
  const bool wasForeground = m_foreground.exchange(foreground);
  if (foreground && !wasForeground) {
    LocalNotificationCentre::defaultCentre().post(kUIApplicationDidBecomeActiveNotification);
  }
}

bool Application::openURL(const std::string& url) {
  // Thrown before recording, so a rejected string never appears in openedURLs.
  if (!hasScheme(url)) throw Exception("NSInvalidArgumentException", "not a URL: " + url);
  URLHandler handler;
  {
    std::lock_guard lock(m_mutex);
    m_openedURLs.push_back(url);
    handler = m_urlHandler;
  }
  return handler ? handler(url) : false;
}

void Application::setURLHandler(URLHandler handler) {
  std::lock_guard lock(m_mutex);
  m_urlHandler = std::move(handler);
}

std::vector<std::string> Application::openedURLs() const {
  std::lock_guard lock(m_mutex);
  return m_openedURLs;
}

bool Application::hasLocalNotifications() const { return true; }

bool Application::answersPresentLocalNotificationNow() const { return true; }

void Application::presentLocalNotificationNow(const LocalNotification& notification) {
  {
    std::lock_guard lock(m_mutex);
    // Withdrawal clears only m_presented. Presenting A, withdrawing, then presenting B leaves B
    // presented and A, B in the history.
    m_presented.push_back(notification);
    m_history.push_back(notification);
  }
  // Called after the block closes because notifyPresented locks the same non-recursive mutex.
  notifyPresented();
}

void Application::cancelAllLocalNotifications() {
  {
    std::lock_guard lock(m_mutex);
    m_presented.clear();
  }
  notifyPresented();
}

std::vector<LocalNotification> Application::presentedLocalNotifications() const {
  std::lock_guard lock(m_mutex);
  return m_presented;
}

std::vector<LocalNotification> Application::presentationHistory() const {
  std::lock_guard lock(m_mutex);
  return m_history;
}

void Application::setPresentedHandler(PresentedHandler handler) {
  std::lock_guard lock(m_mutex);
  m_presentedHandler = std::move(handler);
}

void Application::notifyPresented() {
  PresentedHandler handler;
  std::vector<LocalNotification> presented;
  {
    std::lock_guard lock(m_mutex);
    if (!m_presentedHandler) return;
    handler = m_presentedHandler;
    // The handler gets a snapshot, so changes from different threads may reach it out of order.
    presented = m_presented;
  }
  handler(presented);
}

bool Application::isDeviceLocked() const { return m_deviceLocked.load(); }

void Application::setDeviceLocked(bool locked) { m_deviceLocked.store(locked); }

Application& application() {
  // The installed application is kept alive by the process-wide holder until it is replaced,
  // which only start-up and tests do while no other thread uses it.
  return *installedApplication().load();
}

std::shared_ptr<Application> setApplication(std::shared_ptr<Application> application) {
  // Keeps null out of the holder, which application() dereferences without a check.
  if (!application) application = defaultApplication();
  return installedApplication().exchange(std::move(application));
}

}  // namespace platform
