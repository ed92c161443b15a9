#pragma once

// The main run loop and thread hand-offs. One thread of the host runs the main run loop; work
// "performed on the main thread" is posted to it, and its repeating timers fire on it, at times
// taken from the platform clock (platform/clock.h), so tests that advance a settable clock make
// timers fire without sleeping. Any thread may post; posted work runs in posting order.

#include <chrono>
#include <functional>
#include <memory>

namespace platform {

class RunLoop;

// A repeating timer on the main run loop. Invalidating it (from any thread) stops further firings;
// a firing already under way completes.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void invalidate() = 0;
  [[nodiscard]] virtual bool isValid() const = 0;
};

class RunLoop {
 public:
  virtual ~RunLoop() = default;

  // The process's main run loop.
  [[nodiscard]] static RunLoop& main();

  // Runs posted work and timers on the calling thread, which becomes the main thread, until
  // stop() is called.
  virtual void run() = 0;
  virtual void stop() = 0;
  // Whether the calling thread is the one running the loop now.
  [[nodiscard]] virtual bool isMainThread() const = 0;

  virtual void post(std::function<void()> work) = 0;
  // Starts a repeating timer whose first firing is one interval from now (platform clock).
  [[nodiscard]] virtual std::shared_ptr<Timer> scheduleRepeatingTimer(
      std::chrono::milliseconds interval, std::function<void()> fire) = 0;
  // Wakes the loop so it re-reads the clock (called after a settable clock is moved).
  virtual void clockChanged() = 0;
};

// Posts `work` to the main run loop; with `waitUntilDone`, blocks until it has run (runs it at once
// when already on the main thread).
void performOnMainThread(std::function<void()> work, bool waitUntilDone);

// Runs `work` on a new detached thread.
void performOnNewThread(std::function<void()> work);

}  // namespace platform
