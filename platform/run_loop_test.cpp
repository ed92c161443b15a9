#include "platform/run_loop.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/main_loop_thread.h"
#include "testing/manual_clock.h"

namespace {

using namespace std::chrono_literals;
using platform::performOnMainThread;
using platform::RunLoop;
using testing_support::MainLoopThread;
using testing_support::ManualClockGuard;

const platform::Clock::TimePoint kStart{std::chrono::hours(24 * 365 * 40)};

TEST(RunLoop, PostedWorkRunsInPostingOrderOnTheLoopThread) {
  MainLoopThread loop;
  std::vector<int> order;  // Touched only on the main thread.
  std::vector<std::thread::id> threads;
  for (int i = 0; i < 5; ++i) {
    performOnMainThread(
        [&, i] {
          order.push_back(i);
          threads.push_back(std::this_thread::get_id());
        },
        false);
  }
  loop.drain();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  for (const auto& id : threads) EXPECT_EQ(id, loop.loopThreadId());
  EXPECT_FALSE(RunLoop::main().isMainThread());
}

TEST(RunLoop, MainThreadRunsWaitingPostsInlineAndQueuesTheOthers) {
  MainLoopThread loop;
  std::vector<std::string> order;
  loop.runOnMain([&] {
    EXPECT_TRUE(RunLoop::main().isMainThread());
    performOnMainThread([&] { order.push_back("queued"); }, false);
    performOnMainThread([&] { order.push_back("inline"); }, true);
    order.push_back("after both posts");
  });
  loop.drain();
  EXPECT_EQ(order, (std::vector<std::string>{"inline", "after both posts", "queued"}));
}

TEST(RunLoop, WaitingPostsFromManyThreadsEachRunOnceAndNeverOverlap) {
  MainLoopThread loop;
  int runs = 0;  // Unsynchronised on purpose: the loop must serialise the work.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> posters;
  for (int t = 0; t < 8; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        performOnMainThread(
            [&] {
              if (inside.fetch_add(1) != 0) overlapped = true;
              ++runs;
              inside.fetch_sub(1);
            },
            true);
      }
    });
  }
  for (auto& poster : posters) poster.join();
  EXPECT_EQ(runs, 400);
  EXPECT_FALSE(overlapped);
}

// Without a loop there is no main thread to wait for: the caller runs the work as a stand-in for
// the main thread instead of blocking for ever.
TEST(RunLoop, WaitingPostWithoutARunningLoopRunsOnTheCallerAsMainThread) {
  ASSERT_FALSE(RunLoop::main().isRunning());
  bool ran = false;
  bool wasMain = false;
  bool nestedRan = false;
  performOnMainThread(
      [&] {
        ran = true;
        wasMain = RunLoop::main().isMainThread();
        performOnMainThread([&] { nestedRan = true; }, true);
      },
      true);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(wasMain);
  EXPECT_TRUE(nestedRan);
  EXPECT_FALSE(RunLoop::main().isMainThread());
}

TEST(RunLoop, NonWaitingPostBeforeTheLoopRunsWaitsForIt) {
  bool ran = false;
  performOnMainThread([&] { ran = true; }, false);
  EXPECT_FALSE(ran);
  MainLoopThread loop;
  loop.drain();
  EXPECT_TRUE(ran);
}

// Given a 60 s timer and a settable clock, expect firings exactly when the clock passes each
// interval, a single firing for a jump over several intervals, and none after invalidation.
TEST(RunLoop, RepeatingTimerFollowsTheSettableClock) {
  ManualClockGuard time(kStart);
  MainLoopThread loop;
  int firings = 0;
  std::vector<std::thread::id> threads;
  auto timer = RunLoop::main().scheduleRepeatingTimer(60s, [&] {
    ++firings;
    threads.push_back(std::this_thread::get_id());
  });
  struct Step {
    std::chrono::seconds advance;
    int firingsAfter;
  };
  const Step steps[] = {
      {59s, 0},   // Not yet one interval.
      {1s, 1},    // Exactly one interval after scheduling.
      {30s, 1},   //
      {30s, 2},   // The second interval, counted from the scheduled time.
      {190s, 3},  // 310 s: three intervals passed at once give one firing, none made up.
      {49s, 3},   // The next firing stays on the grid of the scheduled time: 360 s, not 370 s.
      {1s, 4},    //
  };
  std::chrono::seconds elapsed{0};
  for (const auto& step : steps) {
    elapsed += step.advance;
    loop.advance(time.clock(), step.advance);
    EXPECT_EQ(firings, step.firingsAfter) << "at " << elapsed.count() << " s";
  }
  for (const auto& id : threads) EXPECT_EQ(id, loop.loopThreadId());

  EXPECT_EQ(RunLoop::main().timerCount(), 1u);
  timer->invalidate();
  EXPECT_FALSE(timer->isValid());
  EXPECT_EQ(RunLoop::main().timerCount(), 0u);
  loop.advance(time.clock(), 600s);
  EXPECT_EQ(firings, 4);
}

TEST(RunLoop, TimerInvalidatedByItsOwnFiringStopsAndReleasesWhatItHeld) {
  ManualClockGuard time(kStart);
  MainLoopThread loop;
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  std::shared_ptr<platform::Timer> timer;
  loop.runOnMain([&] {
    timer = RunLoop::main().scheduleRepeatingTimer(10s, [&timer, held] {
      ++*held;
      timer->invalidate();
    });
  });
  held.reset();
  loop.advance(time.clock(), 10s);
  loop.advance(time.clock(), 10s);
  loop.advance(time.clock(), 10s);
  EXPECT_FALSE(timer->isValid());
  // The loop drops an invalidated timer's closure on a later turn; the clock moves wake it.
  EXPECT_TRUE(watch.expired());
}

TEST(RunLoop, TimersFireAtRealTimesWithTheSystemClock) {
  MainLoopThread loop;
  std::promise<void> thirdFiring;
  int firings = 0;
  const auto started = std::chrono::steady_clock::now();
  auto timer = RunLoop::main().scheduleRepeatingTimer(20ms, [&] {
    if (++firings == 3) thirdFiring.set_value();
  });
  ASSERT_EQ(thirdFiring.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 55ms);
  timer->invalidate();
  loop.drain();
}

TEST(RunLoop, PerformOnNewThreadRunsOnAnotherThread) {
  // Shared, since the detached thread may still be inside set_value when the test ends.
  auto ranOn = std::make_shared<std::promise<std::thread::id>>();
  auto future = ranOn->get_future();
  platform::performOnNewThread([ranOn] { ranOn->set_value(std::this_thread::get_id()); });
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
}

}  // namespace
