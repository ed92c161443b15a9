#pragma once

// Runs one rule command for one message: reads the message's six fields when it is created and,
// on run(), starts the command with them on a background thread of its own. Created and run on
// the batch thread or the main thread (reminders); the background thread keeps what it needs.

#include <memory>
#include <string>

#include "mail/host/mail_library.h"

class QuillsortCommandProcessor {
 public:
  // Reads the fields of `message` for `cmd` (a stored command path).
  [[nodiscard]] static std::shared_ptr<QuillsortCommandProcessor> initWithCmd(
      const std::string& cmd, const mailhost::MessagePtr& message);

  virtual ~QuillsortCommandProcessor() = default;

  // Prepares one process and hands it to a new background thread that starts it and waits for its
  // end. Returns at once.
  virtual void run() = 0;
};
