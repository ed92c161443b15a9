#pragma once

// The main run loop and thread hand-offs. One thread of the host runs the main run loop; work
// "performed on the main thread" is posted to it, and its repeating timers fire on it, at times
// taken from the platform clock (platform/clock.h), so tests that advance a settable clock make
// timers fire without sleeping. Any thread may post; posted work runs in posting order.
//
// Guarantees: work posted to the loop and timer firings never overlap one another, and they run
// on the thread inside run(). A timer fires at most once per turn of the loop: when the clock
// has moved several intervals past its firing time, it fires once and its next firing is the
// first one still ahead (missed firings are not made up). Work left queued when the loop stops
// stays queued for the next run().

#include <chrono>
#include <cstddef>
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
  // Whether the calling thread is the one running the loop now (or runs main-thread work in its
  // stead, see performOnMainThread).
  [[nodiscard]] virtual bool isMainThread() const = 0;
  // Whether some thread is inside run() now.
  [[nodiscard]] virtual bool isRunning() const = 0;

  virtual void post(std::function<void()> work) = 0;
  // Starts a repeating timer whose first firing is one interval from now (platform clock).
  [[nodiscard]] virtual std::shared_ptr<Timer> scheduleRepeatingTimer(
      std::chrono::milliseconds interval, std::function<void()> fire) = 0;
  // Wakes the loop so it re-reads the clock (called after a settable clock is moved).
  virtual void clockChanged() = 0;

  // Probe: the number of timers that are still valid.
  [[nodiscard]] virtual std::size_t timerCount() const = 0;
};

// Posts `work` to the main run loop.
//
// Without `waitUntilDone` the call returns at once and the work runs on a later turn of the loop,
// also when the caller is the main thread itself (so posting never re-enters the caller).
//
// With `waitUntilDone` the call returns when the work has run: at once, inline, when the caller is
// already the main thread; otherwise on the loop, while the caller blocks. When no loop is
// running, or the loop stops before it reaches the work, there is no main thread to wait for:
// the work then runs on the calling thread, which stands in for the main thread while it does
// (isMainThread() is true there, and the work is kept from overlapping any work of the loop). So
// a waiting post never blocks forever for want of a loop; it can still deadlock when the main
// thread itself waits for the caller, as on any platform.
void performOnMainThread(std::function<void()> work, bool waitUntilDone);

// Runs `work` on a new detached thread.
void performOnNewThread(std::function<void()> work);

}  // namespace platform
