#pragma once

// Runs the process's main run loop on a thread of the test for the lifetime of the object, with a
// watchdog: if the object still lives after the watchdog's time, the test fails, the loop is
// stopped (which releases every waiting post, see platform::performOnMainThread) and, should the
// test still not end, the process aborts with a message rather than hang. Made and ended on the
// test's own thread. Only one may live at a time, since there is one main run loop.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "testing/manual_clock.h"

namespace testing_support {

class MainLoopThread {
 public:
  explicit MainLoopThread(std::chrono::seconds watchdog = std::chrono::seconds(30));
  ~MainLoopThread();
  MainLoopThread(const MainLoopThread&) = delete;
  MainLoopThread& operator=(const MainLoopThread&) = delete;

  // Runs `work` on the main thread and returns when it has run.
  void runOnMain(std::function<void()> work);
  // Returns when everything posted to the main thread before the call has run.
  void drain();
  // Moves `clock` forward, tells the loop, and returns when the timers that became due (and work
  // posted before the call) have fired.
  void advance(ManualClock& clock, std::chrono::system_clock::duration by);

  [[nodiscard]] std::thread::id loopThreadId() const { return m_loop.get_id(); }

 private:
  std::mutex m_mutex;
  std::condition_variable m_ended;
  bool m_ending = false;
  std::thread m_loop;
  std::thread m_watchdog;
};

}  // namespace testing_support
