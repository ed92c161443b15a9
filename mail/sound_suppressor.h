#pragma once

// Defers the mail application's own new-mail sound while rules run and drops it when they ask.
// lock/unlock/suppress are called on the thread that reports a batch; the process-wide instance
// is created at start-up.

#include <memory>

class QuillsortNewMailSoundSuppressor {
 public:
  virtual ~QuillsortNewMailSoundSuppressor() = default;

  // Opens a window in which a new-mail sound request waits for the rules (counts up).
  virtual void lock() = 0;
  // Closes it (counts down; at zero a waiting sound request goes on).
  virtual void unlock() = 0;
  // Marks the waiting or next new-mail sound as not to be played.
  virtual void suppress() = 0;
};

// The process-wide suppressor. Requires: installed at start-up (tests install their own).
[[nodiscard]] QuillsortNewMailSoundSuppressor& soundSuppressor();
std::shared_ptr<QuillsortNewMailSoundSuppressor> setSoundSuppressor(
    std::shared_ptr<QuillsortNewMailSoundSuppressor> suppressor);
