#pragma once

// The process's source of the current time. Everything that asks "what time is it" (default
// times of conditions, the time and day tests, reminders, deadlines) asks this clock, so tests can
// set the time instead of sleeping. The clock in use may be read from any thread; replacing it is
// for start-up and tests only.

#include <chrono>
#include <memory>

namespace platform {

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  [[nodiscard]] virtual TimePoint now() const = 0;
};

// The system's wall clock.
class SystemClock final : public Clock {
 public:
  [[nodiscard]] TimePoint now() const override { return std::chrono::system_clock::now(); }
};

// The clock in use; the system clock unless another was installed.
[[nodiscard]] const Clock& clock();

// Installs `clock` (null restores the system clock) and returns the previous one.
std::shared_ptr<const Clock> setClock(std::shared_ptr<const Clock> clock);

}  // namespace platform
