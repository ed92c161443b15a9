#pragma once

// Shared by the tests of the desktop backends: a fixture that gives each test a private bus and an
// application object of its own, and a record of what a backend's handler was called with. The
// fixture is made and ended on the test's thread; the record may be filled from any thread.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/application.h"
#include "platform/desktop/test_support/private_bus.h"
#include "platform/desktop/test_support/stub_services.h"
#include "testing/application_guard.h"

namespace desktop_testing {

// The values a handler was called with, in order, and the thread of each call.
template <typename Value>
class HandlerCalls {
 public:
  // A handler that records each call here. The record must outlive every call of it.
  [[nodiscard]] std::function<void(const Value&)> handler() {
    return [this](const Value& value) { record(value); };
  }
  void record(const Value& value) {
    std::lock_guard lock(m_mutex);
    m_values.push_back(value);
    m_threads.push_back(std::this_thread::get_id());
    m_changed.notify_all();
  }

  // The values recorded so far, once there are at least `count` (fewer after kBusWait).
  [[nodiscard]] std::vector<Value> waitFor(std::size_t count) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, kBusWait, [&] { return m_values.size() >= count; });
    return m_values;
  }
  [[nodiscard]] std::vector<Value> values() {
    std::lock_guard lock(m_mutex);
    return m_values;
  }
  [[nodiscard]] std::vector<std::thread::id> threads() {
    std::lock_guard lock(m_mutex);
    return m_threads;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Value> m_values;
  std::vector<std::thread::id> m_threads;
};

// Starts a private bus for each test (the test is skipped where dbus-daemon is not installed) and
// installs a fresh application object, which the backends under test feed.
class PrivateBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    m_bus.emplace();
  }

  std::optional<PrivateBus> m_bus;
  std::shared_ptr<platform::Application> m_application = std::make_shared<platform::Application>();
  testing_support::ApplicationGuard m_guard{m_application};
};

}  // namespace desktop_testing
