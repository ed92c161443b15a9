#pragma once

// A repeating reminder: repeats a rule's sound, vibration and commands every so many seconds
// until the mail application becomes active or the lock state changes. Created on the batch
// thread; scheduled, run and cancelled on the main thread.
//
// Reminders running side by side share vibration and identical sounds: each stays with the
// reminder that repeats most often (on equal intervals, with the one scheduled first). A new
// reminder is compared with the active reminders when it is created.
//
// Locking: one process-wide lock guards the list of active reminders and the vibrate, sound,
// cmds and timer fields of every reminder. The batch thread's comparison, the lock-state
// thread's cancelRepeats and the main thread's schedule, run and cancel each take it for their
// reads and changes of that state only; vibrating, playing and launching commands happen with
// it released. Reminders of one batch are compared with the ones already scheduled when they are
// created; a reminder whose schedule has not yet run on the main thread is not among them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mail/command_processor.h"
#include "mail/host/mail_library.h"
#include "platform/run_loop.h"

class QuillsortRuleResult;

class QuillsortRepeatResult final : public std::enable_shared_from_this<QuillsortRepeatResult> {
 public:
  using Commands = std::vector<std::shared_ptr<QuillsortCommandProcessor>>;

  // A new reminder for `result` (whose repeatSeconds is non-zero) and `message`: its interval,
  // vibration and sound come from `result`, its commands are prepared for `message` now (the
  // reminder keeps them, not the message), and then it shares vibration and sounds with the
  // active reminders. May raise what preparing a command raises; the active reminders are then
  // left unchanged.
  [[nodiscard]] static std::shared_ptr<QuillsortRepeatResult> initWithResult(
      const std::shared_ptr<const QuillsortRuleResult>& result,
      const mailhost::MessagePtr& message);

  QuillsortRepeatResult(const QuillsortRepeatResult&) = delete;
  QuillsortRepeatResult& operator=(const QuillsortRepeatResult&) = delete;

  // Main thread: starts the timer and enters the reminder in the active reminders, if it has
  // anything to do (vibration, a sound or a command) and the application is not in the
  // foreground. The first repetition comes one interval later.
  void schedule();

  // Main thread, called by the timer: one repetition (vibrate, play the sound, run the
  // commands). A reminder left with nothing to do cancels itself and leaves the active
  // reminders; a cancelled one does nothing.
  void run();

  // Stops the timer (no further repetitions) and sets it to none; the reminder stays in the
  // active reminders. Any thread.
  void cancel();

  // Cancels every active reminder and empties the list. Main thread or the thread of a
  // lock-state report; observes platform::kUIApplicationDidBecomeActiveNotification.
  static void cancelRepeats();

  // Probe: the active reminders, in the order they were scheduled.
  [[nodiscard]] static std::vector<std::shared_ptr<QuillsortRepeatResult>> activeRepeats();

  // Accessors; any thread.
  [[nodiscard]] std::shared_ptr<platform::Timer> timer() const;
  void setTimer(std::shared_ptr<platform::Timer> timer);
  [[nodiscard]] std::int32_t repeatSeconds() const { return m_repeatSeconds; }
  [[nodiscard]] bool vibrate() const;
  void setVibrate(bool vibrate);
  // Full path of the sound file, as stored, or nothing.
  [[nodiscard]] std::optional<std::string> sound() const;
  void setSound(std::optional<std::string> sound);
  [[nodiscard]] Commands cmds() const;
  void setCmds(Commands cmds);

 private:
  explicit QuillsortRepeatResult(std::int32_t repeatSeconds) : m_repeatSeconds(repeatSeconds) {}

  // Requires: the process-wide reminder lock is held.
  [[nodiscard]] bool hasNothingToDo() const;
  void shareWithActiveRepeats();

  // Constant after construction.
  const std::int32_t m_repeatSeconds;

  // Guarded by the process-wide reminder lock.
  std::shared_ptr<platform::Timer> m_timer;
  bool m_vibrate = false;
  std::optional<std::string> m_sound;
  Commands m_cmds;
};
