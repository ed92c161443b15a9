#pragma once

// The platform's application object: what the system asks of the application it runs in (its
// generation today; later its foreground state, openURL, local notifications and lock state).
// One per process, reached through application(). The host installs its own at start if the
// default does not fit, and tests install one that answers as they need.
//
// Extending it: add a virtual member function with the default behaviour of the newest platform
// generation, so the default instance and every existing subclass keep working; a host or test
// overrides what it needs. Members must be safe to call from any thread unless documented
// otherwise; installing an application is for start-up and tests only.

#include <memory>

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
};

// The application in use: the default instance unless another was installed.
[[nodiscard]] Application& application();

// Installs `application` (null restores the default instance) and returns the previous one.
std::shared_ptr<Application> setApplication(std::shared_ptr<Application> application);

}  // namespace platform
