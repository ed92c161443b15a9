#pragma once

// A repeating reminder: repeats a rule's sound, vibration and commands every so many seconds
// until the mail application becomes active or the lock state changes. Created on the batch
// thread; scheduled, run and cancelled on the main thread.

#include <memory>

#include "mail/host/mail_library.h"

class QuillsortRuleResult;

class QuillsortRepeatResult {
 public:
  // A new reminder for `result` (whose repeatSeconds is non-zero) and `message`.
  [[nodiscard]] static std::shared_ptr<QuillsortRepeatResult> initWithResult(
      const std::shared_ptr<const QuillsortRuleResult>& result,
      const mailhost::MessagePtr& message);

  virtual ~QuillsortRepeatResult() = default;

  // Main thread: starts the timer and enters the reminder in the active reminders, if it has
  // anything to do.
  virtual void schedule() = 0;
};
