/*
 * Exercises the suppressor that decides, for a new-mail sound request, whether the sound is heard
 * once the running rule batches have ended or a deadline has passed. A hooked controller stands in
 * for the mail application: its play method hands two callbacks to the suppressor, one that
 * re-enters the hook and one that counts a sound as heard. Tests open and close batches with
 * lock() and unlock(), call suppress() in between, and then poll the counters and the pending
 * flag. Decisions arrive asynchronously, so a main loop has to be running, and it is drained
 * before a count is taken as final.
 */
#include "mail/sound_suppressor.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/run_loop.h"
#include "testing/main_loop_thread.h"

namespace {

using namespace std::chrono_literals;
using testing_support::MainLoopThread;

// Polls `condition` for up to ten seconds.
bool eventually(const std::function<bool()>& condition) {
  // The steady clock keeps the limit unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The condition is tested before the deadline, so one that already holds returns true without
  // sleeping.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The mail application's sounds controller with its playNewMailSound operation hooked: a request
// reaches the suppressor's replacement, and the replaced implementation counts the sounds heard.
class HookedSoundController {
 public:
  explicit HookedSoundController(std::shared_ptr<QuillsortNewMailSoundSuppressor> suppressor)
      : m_suppressor(std::move(suppressor)) {}

  // The first callback calls this same method again, so the suppressor has to recognise its own
  // call and go on to the second callback. If it did not, the replayed request would be deferred
  // like a new one and nothing would be heard.
  void playNewMailSound() {
    ++m_requests;
    m_suppressor->newMailSoundRequested([this] { playNewMailSound(); },
                                        [this] {
                                          EXPECT_TRUE(platform::RunLoop::main().isMainThread());
                                          ++m_heard;
                                        });
  }

  [[nodiscard]] int heard() const { return m_heard; }
  [[nodiscard]] int requests() const { return m_requests; }

 private:
  std::shared_ptr<QuillsortNewMailSoundSuppressor> m_suppressor;
  // The counters change inside suppressor callbacks while a test polls them, so they are atomic.
  std::atomic<int> m_heard{0};
  std::atomic<int> m_requests{0};
};

// Member order matters: the controller is built from m_suppressor, and m_loop, declared last, is
// destroyed first, before the controller whose address the callbacks capture.
class SoundSuppressorTest : public ::testing::Test {
 protected:
  // Long enough that only unlock() ends a wait in these tests.
  std::shared_ptr<QuillsortNewMailSoundSuppressor> m_suppressor =
      QuillsortNewMailSoundSuppressor::create(60s);
  HookedSoundController m_controller{m_suppressor};
  MainLoopThread m_loop;

  // Waits for the decisions on the requests made: `heard` sounds heard in all, and a
  // suppression left pending only if `pending`.
  void expectDecided(int heard, bool pending = false) {
    // The wait accepts too many sounds as well, so a surplus ends it at once and is reported by
    // the exact comparison below instead of by a ten-second timeout.
    EXPECT_TRUE(eventually([&] {
      return m_controller.heard() >= heard && m_suppressor->suppressionPending() == pending;
    }));
    // Work still queued on the main loop runs here, so a surplus sound is counted before the exact
    // check.
    m_loop.drain();
    EXPECT_EQ(m_controller.heard(), heard);
    EXPECT_EQ(m_suppressor->suppressionPending(), pending);
    EXPECT_FALSE(m_suppressor->bypass());
  }
};

TEST_F(SoundSuppressorTest, ARequestOutsideAnyBatchPlaysOnceOnTheMainThread) {
  m_controller.playNewMailSound();
  expectDecided(1);
  // The suppressor's own playing went through the hook once more without being deferred again.
  EXPECT_EQ(m_controller.requests(), 2);
}

TEST_F(SoundSuppressorTest, ARequestDuringABatchWaitsForTheBatch) {
  const struct {
    const char* name;
    bool batchSuppresses;
    int heard;
  } cases[] = {{"batch without suppression", false, 1}, {"batch that suppresses", true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share one controller whose count keeps growing, so expectations are relative to
    // this starting value.
    const int heardBefore = m_controller.heard();
    m_suppressor->lock();
    m_controller.playNewMailSound();
    // The pause gives a decision taken too early time to show itself; without it the next check
    // could pass before anything had run.
    std::this_thread::sleep_for(30ms);
    m_loop.drain();
    EXPECT_EQ(m_controller.heard(), heardBefore) << "played while the batch ran";
    // The suppression is recorded while the batch is still open, so the waiting request finds it
    // when unlock() releases it.
    if (c.batchSuppresses) m_suppressor->suppress();
    m_suppressor->unlock();
    expectDecided(heardBefore + c.heard);
  }
}

TEST_F(SoundSuppressorTest, OverlappingBatchesAddUp) {
  m_suppressor->lock();
  m_suppressor->lock();
  m_controller.playNewMailSound();
  // Two locks less one unlock leave one batch open, so the request still has to wait.
  m_suppressor->unlock();
  std::this_thread::sleep_for(30ms);
  m_loop.drain();
  EXPECT_EQ(m_controller.heard(), 0);
  m_suppressor->unlock();
  expectDecided(1);
}

TEST_F(SoundSuppressorTest, APendingSuppressionSwallowsTheNextRequestOnly) {
  m_suppressor->lock();
  m_suppressor->suppress();
  m_suppressor->unlock();
  // With no request waiting, the suppression outlives its batch. The first request below uses it
  // up and the count stays 0; the second finds none and brings it to 1.
  EXPECT_TRUE(m_suppressor->suppressionPending());
  m_controller.playNewMailSound();
  expectDecided(0);
  m_controller.playNewMailSound();
  expectDecided(1);
}

TEST_F(SoundSuppressorTest, EveryWaitingRequestDecidesWhenTheLastBatchEnds) {
  // Given two requests waiting on one batch that suppresses once: one is swallowed and the other
  // plays right away, not at its deadline a minute later.
  m_suppressor->lock();
  m_controller.playNewMailSound();
  m_controller.playNewMailSound();
  std::this_thread::sleep_for(30ms);
  m_suppressor->suppress();
  m_suppressor->unlock();
  expectDecided(1);
}

TEST_F(SoundSuppressorTest, AnUnmatchedUnlockLeavesNoBatchOpen) {
  m_suppressor->unlock();
  // The count stays at zero instead of dropping below it, so the next request has no batch to wait
  // for.
  EXPECT_EQ(m_suppressor->rulesThreads(), 0u);
  m_controller.playNewMailSound();
  expectDecided(1);
}

TEST(SoundSuppressorDeadlineTest, ARequestDecidesAtTheDeadlineWhileRulesStillRun) {
  MainLoopThread loop;
  const struct {
    const char* name;
    bool suppressed;
    int heard;
  } cases[] = {{"nothing suppressed", false, 1}, {"suppressed in time", true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto suppressor = QuillsortNewMailSoundSuppressor::create(50ms);
    HookedSoundController controller(suppressor);
    // The batch stays open until after the checks, which leaves the 50 ms deadline as the thing
    // that ends the wait.
    suppressor->lock();
    if (c.suppressed) suppressor->suppress();
    // Taken before the request, so the measured time covers the whole wait and can't fall short of
    // 50 ms through a late start.
    const auto start = std::chrono::steady_clock::now();
    controller.playNewMailSound();
    if (c.heard > 0) {
      EXPECT_TRUE(eventually([&] { return controller.heard() == 1; }));
      EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    } else {
      // A swallowed request makes no sound to wait for, so the cleared pending flag is the sign
      // that it was decided.
      EXPECT_TRUE(eventually([&] { return !suppressor->suppressionPending(); }));
      loop.drain();
      EXPECT_EQ(controller.heard(), 0);
    }
    // Deciding at the deadline does not close the batch: the one lock is still counted.
    EXPECT_EQ(suppressor->rulesThreads(), 1u);
    suppressor->unlock();
  }
}

TEST(SoundSuppressorInstanceTest, AProcessWideSuppressorIsAlwaysInPlace) {
  soundSuppressor().lock();
  soundSuppressor().unlock();
  auto ours = QuillsortNewMailSoundSuppressor::create(1s);
  auto previous = setSoundSuppressor(ours);
  ASSERT_NE(previous, nullptr);
  EXPECT_EQ(&soundSuppressor(), ours.get());
  // The earlier suppressor is put back so that later code in this process does not keep using the
  // one-second instance.
  setSoundSuppressor(previous);
  EXPECT_EQ(&soundSuppressor(), previous.get());
}

}  // namespace
