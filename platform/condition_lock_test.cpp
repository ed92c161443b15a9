#include "platform/condition_lock.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(ConditionLockTest, WaitUntilReportsADeadlineThatPassed) {
  platform::ConditionLock lock;
  std::lock_guard held(lock);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(lock.waitUntil(start + 20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  // The lock is held again after the wait: another thread cannot take it.
  std::thread other([&] { EXPECT_FALSE(lock.try_lock()); });
  other.join();
}

TEST(ConditionLockTest, SignalWakesAWaiterBeforeItsDeadline) {
  // Given a waiter with a long deadline, a change made under the lock and signalled reaches it
  // long before the deadline.
  platform::ConditionLock lock;
  bool ready = false;
  std::thread changer([&] {
    std::lock_guard held(lock);
    ready = true;
    lock.signal();
  });
  {
    std::lock_guard held(lock);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool signalled = true;
    while (!ready && signalled) signalled = lock.waitUntil(deadline);
    EXPECT_TRUE(ready);
    EXPECT_TRUE(signalled);
  }
  changer.join();
}

}  // namespace
