#pragma once

// Installs an application object (platform/application.h) for the guard's lifetime and puts the
// previous one back when it ends. For tests, while no other thread uses the application.

#include <memory>
#include <utility>

#include "platform/application.h"

namespace testing_support {

class ApplicationGuard {
 public:
  explicit ApplicationGuard(std::shared_ptr<platform::Application> application)
      : m_previous(platform::setApplication(std::move(application))) {}
  ~ApplicationGuard() { platform::setApplication(std::move(m_previous)); }
  ApplicationGuard(const ApplicationGuard&) = delete;
  ApplicationGuard& operator=(const ApplicationGuard&) = delete;

 private:
  std::shared_ptr<platform::Application> m_previous;
};

}  // namespace testing_support
