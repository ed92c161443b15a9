#pragma once

// Defers the mail application's own new-mail sound while rules run, and drops it when they ask.
//
// While a batch is handled and its rules run and are carried out, the thread that reports the
// batch holds the suppressor's window open (lock() ... unlock(); windows of overlapping batches
// add up). Each new-mail sound the mail application asks for meanwhile is not played at once: a
// background thread of its own waits until no window is open (or at most maximumWait, 300 s in
// the mail extension), then either swallows the sound, when a batch asked for that with
// suppress(), or has it played on the main thread. One sound request uses up one suppression; a
// suppression no request follows stays pending for the next request, whenever it comes.
//
// The sounds controller and its operation belong to the mail application and are reached through
// the hooking runtime, which the integration installs: it hands each request in as two calls
// bound to the receiving sounds controller, see newMailSoundRequested().
//
// Threads: lock, unlock and suppress on the batch thread; newMailSoundRequested on whichever
// thread asks for the sound (it never blocks); the waiting on a new background thread; the
// playing on the main thread. The counter and the pending suppression are guarded by the
// suppressor's condition lock; bypass() is written only on the main thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/condition_lock.h"

class QuillsortNewMailSoundSuppressor
    : public std::enable_shared_from_this<QuillsortNewMailSoundSuppressor> {
 public:
  // Calls the mail application's operation playNewMailSound on the sounds controller that
  // received the request, through the hooked operation (so it reaches the replacement again).
  using PlayThroughHook = std::function<void()>;
  // Calls the implementation the replacement replaced, on that same controller.
  using PlayReplaced = std::function<void()>;

  static constexpr std::chrono::seconds kMaximumWait{300};

  // A suppressor whose sound requests wait at most `maximumWait` for the rules.
  [[nodiscard]] static std::shared_ptr<QuillsortNewMailSoundSuppressor> create(
      std::chrono::steady_clock::duration maximumWait = kMaximumWait);

  virtual ~QuillsortNewMailSoundSuppressor() = default;
  QuillsortNewMailSoundSuppressor(const QuillsortNewMailSoundSuppressor&) = delete;
  QuillsortNewMailSoundSuppressor& operator=(const QuillsortNewMailSoundSuppressor&) = delete;

  // Opens a window in which a new-mail sound request waits for the rules (counts up).
  virtual void lock();
  // Closes it (counts down; at zero the waiting sound requests decide). An unlock without a
  // matching lock leaves the count at zero.
  virtual void unlock();
  // Marks the waiting or next new-mail sound as not to be played.
  virtual void suppress();

  // The body of the replaced playNewMailSound: while the suppressor itself plays the sound
  // (bypass()), plays it with `playReplaced`; otherwise starts suppressSoundIfNecessary() on a
  // new background thread and returns at once, playing nothing now.
  void newMailSoundRequested(PlayThroughHook playThroughHook, const PlayReplaced& playReplaced);

  // Background thread: waits until no window is open or maximumWait has passed, then swallows
  // the request when a suppression is pending (using it up), or else has playNewMailSound()
  // performed on the main thread without waiting for it.
  void suppressSoundIfNecessary(PlayThroughHook playThroughHook);

  // Main thread: plays the sound through the hooked operation with bypass() set, so the
  // replacement plays it instead of deferring it again.
  void playNewMailSound(const PlayThroughHook& playThroughHook);

  // Whether the suppressor is playing the new-mail sound itself right now.
  [[nodiscard]] bool bypass() const { return m_bypass.load(); }

  // Probes: the number of open windows and whether a suppression is pending.
  [[nodiscard]] std::uint32_t rulesThreads();
  [[nodiscard]] bool suppressionPending();

 protected:
  explicit QuillsortNewMailSoundSuppressor(std::chrono::steady_clock::duration maximumWait);

 private:
  // Constant after construction.
  const std::chrono::steady_clock::duration m_maximumWait;

  platform::ConditionLock m_condition;
  std::uint32_t m_rulesThreads = 0;  // Guarded by m_condition.
  bool m_suppress = false;           // Guarded by m_condition.

  std::atomic<bool> m_bypass{false};
};

// The process-wide suppressor. One waiting up to 300 s is in place from the start, so the
// extension's start-up need only replace it when it wants another; tests install their own.
[[nodiscard]] QuillsortNewMailSoundSuppressor& soundSuppressor();
// Installs `suppressor` (null: a new default one) and returns the previous one. Code that may
// still use the previous one keeps it alive through the returned pointer.
std::shared_ptr<QuillsortNewMailSoundSuppressor> setSoundSuppressor(
    std::shared_ptr<QuillsortNewMailSoundSuppressor> suppressor);
