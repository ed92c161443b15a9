#pragma once

// A mutex with one condition variable: the lock of an object whose waiters sleep until another
// thread changes the guarded state and signals. Any thread may use it. It meets the standard
// Lockable requirements, so std::lock_guard and std::unique_lock work on it.
//
// Deadlines are steady-clock time points: moving the wall clock (or a test's settable clock)
// neither shortens nor stretches a wait. Waits may wake spuriously; callers re-test their state
// in a loop.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {

class ConditionLock final {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  ConditionLock() = default;
  ConditionLock(const ConditionLock&) = delete;
  ConditionLock& operator=(const ConditionLock&) = delete;

  void lock() { m_mutex.lock(); }
  void unlock() { m_mutex.unlock(); }
  [[nodiscard]] bool try_lock() { return m_mutex.try_lock(); }

  // Wakes one waiting thread, if any. The caller may or may not hold the lock.
  void signal() { m_condition.notify_one(); }
  // Wakes every waiting thread.
  void broadcast() { m_condition.notify_all(); }

  // Releases the lock, sleeps until signalled (or spuriously woken), and takes the lock again.
  // Requires: the caller holds the lock.
  void wait();
  // As wait(), but gives up at `deadline`. Returns false when it woke because the deadline had
  // passed, true otherwise. Requires: the caller holds the lock.
  [[nodiscard]] bool waitUntil(Deadline deadline);

 private:
  std::mutex m_mutex;
  std::condition_variable m_condition;
};

}  // namespace platform
