#pragma once

// A clock for tests whose time moves only when the test says so, and a guard that installs one
// as the process clock for its lifetime. Any thread may read or set the time.

#include <chrono>
#include <memory>
#include <mutex>

#include "platform/clock.h"

namespace testing_support {

class ManualClock final : public platform::Clock {
 public:
  explicit ManualClock(TimePoint start) : m_now(start) {}

  [[nodiscard]] TimePoint now() const override {
    std::lock_guard lock(m_mutex);
    return m_now;
  }
  void set(TimePoint time) {
    std::lock_guard lock(m_mutex);
    m_now = time;
  }
  void advance(std::chrono::system_clock::duration by) {
    std::lock_guard lock(m_mutex);
    m_now += by;
  }

 private:
  mutable std::mutex m_mutex;
  TimePoint m_now;
};

// Installs a ManualClock as platform::clock() and puts the previous clock back when it ends.
class ManualClockGuard {
 public:
  explicit ManualClockGuard(platform::Clock::TimePoint start)
      : m_clock(std::make_shared<ManualClock>(start)), m_previous(platform::setClock(m_clock)) {}
  ~ManualClockGuard() { platform::setClock(std::move(m_previous)); }
  ManualClockGuard(const ManualClockGuard&) = delete;
  ManualClockGuard& operator=(const ManualClockGuard&) = delete;

  [[nodiscard]] ManualClock& clock() { return *m_clock; }

 private:
  std::shared_ptr<ManualClock> m_clock;
  std::shared_ptr<const platform::Clock> m_previous;
};

}  // namespace testing_support
