#include "platform/run_loop.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace platform {
namespace {

// The longest the loop sleeps while a timer is pending without looking at the clock again. The
// clock is not a steady one (the wall clock can be set back or forward, a settable clock can be
// moved), so a sleep computed from it is only an estimate; this bounds how late a timer can be
// after an unannounced jump of the wall clock.
constexpr std::chrono::milliseconds kLongestTimerSleep{1000};

// The shortest interval a timer may have, so a zero or negative one cannot spin the loop.
constexpr std::chrono::milliseconds kShortestTimerInterval{1};

// True on a thread while it runs main-thread work in place of an absent loop.
thread_local bool tl_standsInForMainThread = false;

class LoopTimer final : public Timer {
 public:
  LoopTimer(std::chrono::milliseconds interval, std::function<void()> fire,
            Clock::TimePoint firstFiring)
      : m_interval(interval), m_fire(std::move(fire)), m_nextFiring(firstFiring) {}

  void invalidate() override { m_valid.store(false); }
  [[nodiscard]] bool isValid() const override { return m_valid.load(); }

  // The members below belong to the loop: they are read and changed only under the loop's
  // mutex or, for m_fire, only on the thread running the loop.
  [[nodiscard]] Clock::TimePoint nextFiring() const { return m_nextFiring; }

  // Moves the next firing to the first multiple of the interval that lies after `now`.
  void advancePast(Clock::TimePoint now) {
    const auto behind = now - m_nextFiring;
    const auto missed = behind >= Clock::TimePoint::duration::zero() ? behind / m_interval : 0;
    m_nextFiring += (missed + 1) * m_interval;
  }

  void fire() const {
    if (m_fire) m_fire();
  }

  // Drops the closure, and with it whatever it keeps alive, once the timer is gone for good.
  void release() { m_fire = nullptr; }

 private:
  const std::chrono::milliseconds m_interval;
  std::function<void()> m_fire;
  Clock::TimePoint m_nextFiring;
  std::atomic<bool> m_valid{true};
};

struct PostedWork {
  explicit PostedWork(std::function<void()> w) : work(std::move(w)) {}

  std::function<void()> work;
  // Whoever sets this first (the loop, or a waiting poster standing in for it) runs the work.
  std::atomic<bool> claimed{false};
  // Guarded by the loop's mutex; waiting posters wait for it.
  bool done = false;
};

class MainRunLoop final : public RunLoop {
 public:
  void run() override {
    {
      std::lock_guard lock(m_mutex);
      m_stopRequested = false;
      m_loopThread.store(std::this_thread::get_id());
    }
    // However run() ends (a stop, or work that throws), the loop is marked as not running and
    // waiting posters are woken so they can run their work themselves.
    struct EndOfRun {
      MainRunLoop& loop;
      ~EndOfRun() {
        std::lock_guard lock(loop.m_mutex);
        loop.m_loopThread.store(std::thread::id());
        loop.m_workDone.notify_all();
      }
    } endOfRun{*this};

    std::unique_lock lock(m_mutex);
    while (!m_stopRequested) {
      // Read the clock and count the posted work together, under the mutex: work posted after a
      // clock change is then only run after the timers that change made due, which lets a test
      // move the clock and then post a marker to know those timers have fired.
      const auto now = clock().now();
      const std::size_t postedBefore = m_posted.size();
      std::vector<std::shared_ptr<LoopTimer>> due;
      std::erase_if(m_timers, [this](const std::shared_ptr<LoopTimer>& timer) {
        if (timer->isValid()) return false;
        m_released.push_back(timer);
        return true;
      });
      for (const auto& timer : m_timers) {
        if (timer->nextFiring() <= now) {
          due.push_back(timer);
          timer->advancePast(now);
        }
      }
      auto released = std::exchange(m_released, {});

      if (due.empty() && postedBefore == 0 && released.empty()) {
        waitForWork(lock);
        continue;
      }

      lock.unlock();
      for (const auto& timer : released) timer->release();
      released.clear();
      for (const auto& timer : due) {
        if (!timer->isValid()) continue;
        std::lock_guard turn(m_turn);
        timer->fire();
      }
      due.clear();
      lock.lock();

      for (std::size_t i = 0; i < postedBefore && !m_stopRequested && !m_posted.empty(); ++i) {
        auto item = std::move(m_posted.front());
        m_posted.pop_front();
        if (item->claimed.exchange(true)) continue;
        lock.unlock();
        runClaimed(*item);
        lock.lock();
      }
    }
  }

  void stop() override {
    std::lock_guard lock(m_mutex);
    if (m_loopThread.load() == std::thread::id()) return;
    m_stopRequested = true;
    m_wake.notify_all();
  }

  [[nodiscard]] bool isMainThread() const override {
    return tl_standsInForMainThread || m_loopThread.load() == std::this_thread::get_id();
  }

  [[nodiscard]] bool isRunning() const override { return m_loopThread.load() != std::thread::id(); }

  void post(std::function<void()> work) override {
    auto item = std::make_shared<PostedWork>(std::move(work));
    std::lock_guard lock(m_mutex);
    m_posted.push_back(std::move(item));
    m_wake.notify_all();
  }

  [[nodiscard]] std::shared_ptr<Timer> scheduleRepeatingTimer(std::chrono::milliseconds interval,
                                                              std::function<void()> fire) override {
    interval = std::max(interval, kShortestTimerInterval);
    auto timer = std::make_shared<LoopTimer>(interval, std::move(fire), clock().now() + interval);
    std::lock_guard lock(m_mutex);
    m_timers.push_back(timer);
    m_wake.notify_all();
    return timer;
  }

  void clockChanged() override {
    std::lock_guard lock(m_mutex);
    ++m_wakeCount;
    m_wake.notify_all();
  }

  [[nodiscard]] std::size_t timerCount() const override {
    std::lock_guard lock(m_mutex);
    return static_cast<std::size_t>(
        std::count_if(m_timers.begin(), m_timers.end(),
                      [](const std::shared_ptr<LoopTimer>& timer) { return timer->isValid(); }));
  }

  // Requires: the caller is not the main thread.
  void postAndWait(std::function<void()> work) {
    auto item = std::make_shared<PostedWork>(std::move(work));
    std::unique_lock lock(m_mutex);
    if (isRunning()) {
      m_posted.push_back(item);
      m_wake.notify_all();
      m_workDone.wait(lock, [&] { return item->done || !isRunning(); });
      if (item->done) return;
    }
    // No loop will run the work. If the loop took it just before stopping, it finishes it
    // before it counts as stopped, so waiting for `done` then ends; otherwise run it here. The
    // item may stay in the queue, claimed; the loop skips claimed items.
    if (item->claimed.exchange(true)) {
      m_workDone.wait(lock, [&] { return item->done; });
      return;
    }
    lock.unlock();
    struct StandIn {
      StandIn() { tl_standsInForMainThread = true; }
      ~StandIn() { tl_standsInForMainThread = false; }
      StandIn(const StandIn&) = delete;
      StandIn& operator=(const StandIn&) = delete;
    };
    std::lock_guard turn(m_turn);
    StandIn standIn;
    item->work();
  }

 private:
  // Runs an item this thread has claimed and marks it done, also when it throws.
  void runClaimed(PostedWork& item) {
    struct MarkDone {
      MainRunLoop& loop;
      PostedWork& item;
      ~MarkDone() {
        std::lock_guard lock(loop.m_mutex);
        item.done = true;
        loop.m_workDone.notify_all();
      }
    } markDone{*this, item};
    std::lock_guard turn(m_turn);
    item.work();
  }

  // Requires: `lock` holds m_mutex. Sleeps until work is posted, a timer is added, the clock is
  // announced as changed, stop() is called or the earliest timer may be due.
  void waitForWork(std::unique_lock<std::mutex>& lock) {
    const auto wakeCount = m_wakeCount;
    const std::size_t timers = m_timers.size();
    auto woken = [&] {
      return m_stopRequested || !m_posted.empty() || m_wakeCount != wakeCount ||
             m_timers.size() != timers;
    };
    if (m_timers.empty()) {
      m_wake.wait(lock, woken);
      return;
    }
    auto earliest = m_timers.front()->nextFiring();
    for (const auto& timer : m_timers) earliest = std::min(earliest, timer->nextFiring());
    const auto until = earliest - clock().now();
    const auto sleep = std::clamp(
        std::chrono::duration_cast<std::chrono::milliseconds>(until) + std::chrono::milliseconds(1),
        std::chrono::milliseconds(0), kLongestTimerSleep);
    m_wake.wait_for(lock, sleep, woken);
  }

  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_workDone;
  std::deque<std::shared_ptr<PostedWork>> m_posted;
  std::vector<std::shared_ptr<LoopTimer>> m_timers;
  // Invalidated timers taken off the list, whose closures the loop thread drops next.
  std::vector<std::shared_ptr<LoopTimer>> m_released;
  std::uint64_t m_wakeCount = 0;
  bool m_stopRequested = false;
  // The thread inside run(), or no thread. Changed under m_mutex, read without it.
  std::atomic<std::thread::id> m_loopThread{};
  // Held while main-thread work runs, by the loop or by a poster standing in for it, so such
  // work never overlaps.
  std::mutex m_turn;
};

MainRunLoop& mainLoop() {
  // Never destroyed: detached threads may still post while the process exits.
  static auto* const loop = new MainRunLoop();
  return *loop;
}

}  // namespace

RunLoop& RunLoop::main() { return mainLoop(); }

void performOnMainThread(std::function<void()> work, bool waitUntilDone) {
  MainRunLoop& loop = mainLoop();
  if (!waitUntilDone) {
    loop.post(std::move(work));
  } else if (loop.isMainThread()) {
    work();
  } else {
    loop.postAndWait(std::move(work));
  }
}

void performOnNewThread(std::function<void()> work) { std::thread(std::move(work)).detach(); }

}  // namespace platform
