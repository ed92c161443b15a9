#include "platform/application.h"

#include <atomic>
#include <utility>

namespace platform {
namespace {

std::shared_ptr<Application> defaultApplication() {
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

Application& application() {
  // The installed application is kept alive by the process-wide holder until it is replaced,
  // which only start-up and tests do while no other thread uses it.
  return *installedApplication().load();
}

std::shared_ptr<Application> setApplication(std::shared_ptr<Application> application) {
  if (!application) application = defaultApplication();
  return installedApplication().exchange(std::move(application));
}

}  // namespace platform
