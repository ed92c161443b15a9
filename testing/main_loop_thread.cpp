/*
 * One thread runs the main loop while a second waits on m_ended as watchdog. The destructor ends
 * both, and the other methods post work to the loop and block until it has run.
 */
#include "testing/main_loop_thread.h"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/run_loop.h"

namespace testing_support {

MainLoopThread::MainLoopThread(std::chrono::seconds watchdog) {
  auto& loop = platform::RunLoop::main();
  m_loop = std::thread([&loop] { loop.run(); });
  // stop() only stops a running loop, so wait until it runs before anyone may end it.
  while (!loop.isRunning()) std::this_thread::yield();

  m_watchdog = std::thread([this, watchdog, &loop] {
    std::unique_lock lock(m_mutex);
    if (m_ended.wait_for(lock, watchdog, [this] { return m_ending; })) return;
    ADD_FAILURE() << "watchdog: the test still runs its main loop after " << watchdog.count()
                  << " s; stopping the loop";
    loop.stop();
    if (m_ended.wait_for(lock, std::chrono::seconds(10), [this] { return m_ending; })) return;
    std::fputs("watchdog: the test did not end after its main loop was stopped\n", stderr);
    std::abort();
  });
}

MainLoopThread::~MainLoopThread() {
  platform::RunLoop::main().stop();
  m_loop.join();
  {
    // Set only after the loop thread has joined, so the watchdog still covers a loop that will not
    // stop: with the default 30 s, the abort comes about 40 s after construction.
    std::lock_guard lock(m_mutex);
    m_ending = true;
  }
  m_ended.notify_all();
  m_watchdog.join();
}

void MainLoopThread::runOnMain(std::function<void()> work) {
  platform::performOnMainThread(std::move(work), true);
}

void MainLoopThread::drain() {
  platform::performOnMainThread([] {}, true);
}

void MainLoopThread::advance(ManualClock& clock, std::chrono::system_clock::duration by) {
  clock.advance(by);
  // The clock has already moved, so the loop sees the new time when told.
  platform::RunLoop::main().clockChanged();
  drain();
}

}  // namespace testing_support
